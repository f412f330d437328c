"""The page's words and numbers: how a result is said."""
from . import jobs as jobmod

DASH = "—"
OUTCOME_IDS = (("won", "plan-won", "Won"), ("table_limit", "plan-table-limit", "Table Limit"),
               ("tied", "plan-tied", "Tied"), ("lost", "plan-lost", "Lost"))
OUTCOME_KEYS = {"Won": "won", "Table Limit": "table_limit", "Tied": "tied", "Lost": "lost"}


def pct(p, decimals=6):
    return DASH if p is None else f"{100 * p:.{decimals}f} %"


def setting_text(s):
    """The setting computed, in one line (`plan-setting`)."""
    return (f"base unit {s['base_unit']} (plays {s['unit']}), balance {s['balance']}, "
            f"goal {s['goal']}, max loss {s['max_loss']}, chips "
            f"{', '.join(str(c) for c in s['chips'])}, dozen maximum {s['dozen_max']}")


def progress_text(job, verb):
    if job.state == jobmod.RUNNING:
        extra = f" ({job.note})" if job.note else ""
        return f"{verb}… {100 * job.share:.0f} %{extra}"
    if job.state == jobmod.CANCELLED:
        return "cancelled"
    if job.state == jobmod.FAILED:
        return f"failed: {job.error}"
    if job.note == jobmod.KEPT:
        return f"done ({jobmod.KEPT})"
    return f"done in {job.status()['seconds']:.2f} s"
