"""The page's layout: the element ids are its interface (docs/app.md)."""
import os

from dash import dcc, html

from . import data
from .words import DASH, OUTCOMES

POLL_MS = 150
# A poll is one tick at a time: each answer arms the next (max_intervals one
# past the count it saw), and 0 stops it. A free-running interval would ask
# again before a slow answer came back, and the page keeps only the newest
# request of a callback: on a busy machine no answer would ever be drawn.
STOP_POLL = 0
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")

# A chart stands on the page only once it has something to show.
HIDDEN = {"display": "none"}

# What each field of the setting means, said where it is typed.
HELP = {
    "base-unit": "the stake on each of the two dozens of the plan's first bet. The plug-in "
                 "plays it on the table's chip grid: raised to the smallest chip, or snapped "
                 "down to a multiple of it (\"plays 0.2\" below says so).",
    "balance": "what the session starts with.",
    "goal": "the session stops, Won, once the balance is up by this much.",
    "max-loss": "the session never places a stake that could take the balance more than "
                "this below its start.",
    "chips": "the table's chip values, comma-separated; the smallest is the grid every "
             "stake is played on.",
    "dozen-max": "the table's largest stake on one dozen; a stake the plan needs above it "
                 "cannot be placed (the session then ends Table Limit).",
}

# Fields of the sections, with their defaults: the address carries them too.
SECTION_FIELDS = {"sessions-count": "10", "map-goals": "", "map-losses": "",
                  "session-seed": "2027", "batch-sessions": "500", "batch-seed": "1"}


def graph_height(gid):
    return {"map-chart": 460, "session-chart": 480, "batch-chart": 420,
            "units-chart": 440}.get(gid, 320)


def graph_style(gid, shown):
    return {"height": f"{graph_height(gid)}px"} if shown else HIDDEN


def _poll(poll_id):
    return dcc.Interval(id=poll_id, interval=POLL_MS, max_intervals=STOP_POLL)


def _input(iid, value, placeholder=None, wide=False):
    return dcc.Input(id=iid, type="text", value=value, debounce=True, autoComplete="off",
                     spellCheck=False, placeholder=placeholder,
                     className="wide" if wide else "short")


def _field(field):
    return html.Div(className="field", children=[
        html.Label(data.NAMES[field], htmlFor=field),
        dcc.Input(id=field, type="text", value=data.DEFAULTS[field], debounce=True,
                  autoComplete="off", spellCheck=False),
        html.Span(id=f"{field}-error", className="field-error", role="alert"),
        html.Small(HELP[field], className="help"),
    ])


def _graph(gid):
    return dcc.Graph(id=gid, style=HIDDEN, responsive=True,
                     config={"displaylogo": False, "displayModeBar": "hover",
                             "responsive": True})


def _job_controls(prefix, label, button_id=None):
    return html.Div(className="actions", children=[
        html.Button(label, id=button_id or f"{prefix}-compute", n_clicks=0),
        html.Button("Cancel", id=f"{prefix}-cancel", n_clicks=0, disabled=True),
        html.Span(id=f"{prefix}-progress", className="progress"),
        _poll(f"{prefix}-poll"),
        dcc.Store(id=f"{prefix}-job"),
    ])


def _row(label, cell_id, big=False, why_id=None):
    cells = [html.Th(label), html.Td(DASH, id=cell_id, className="big" if big else "")]
    if why_id is not None:
        cells.append(html.Td(id=why_id, className="why"))
    return html.Tr(cells)


def _labelled(label, iid, value, **kw):
    return html.Span(className="pair", children=[html.Label(label, htmlFor=iid),
                                                 _input(iid, value, **kw)])


def layout():
    return html.Div(className="page", children=[
        dcc.Location(id="url", refresh=False),
        dcc.Store(id="setting"),
        dcc.Store(id="link"),
        html.H1("Corvane: how good are these settings?"),
        html.Div(className="form", children=[_field(f) for f in data.FIELDS]),
        html.Div(className="actions", children=[
            html.Button("Compute", id="compute", n_clicks=0),
            html.Button("Cancel", id="plan-cancel", n_clicks=0, disabled=True),
            html.Span(id="plan-progress", className="progress"),
            _poll("plan-poll"),
            dcc.Store(id="plan-job"),
            dcc.Store(id="plan-drawn"),
        ]),
        html.Div(id="setting-error", role="alert"),
        html.Div(id="plan-setting", className="setting-line"),
        html.Div(className="cols", children=[
            html.Div([
                html.H2("The plan played, exactly"),
                html.Table(className="odds", children=[html.Tbody(
                    [_row(name, oid, big=key == "won", why_id=f"{oid}-why")
                     for key, name, oid in OUTCOMES])]),
                html.Div(id="plan-loss"),
                html.Div(id="plan-time"),
                html.Div(id="plan-stats", className="note"),
                html.Div(id="plan-method", className="note"),
            ]),
            html.Div([
                html.H2("Which base unit"),
                html.Div(id="best-unit"),
                html.Div(id="host-pick"),
                html.H2("What the host shows"),
                html.Table(className="odds", children=[html.Tbody([
                    _row("host's estimate", "host-estimate", big=True),
                    _row("its model, exactly", "model-exact"),
                    _row("10000-session band (95 %)", "model-band"),
                ])]),
                html.Div(id="host-gap"),
                html.Div(id="host-note", className="note"),
            ]),
        ]),
        html.H2("Many sessions in a row"),
        html.Div(className="actions", children=[
            _labelled("sessions in a row", "sessions-count", SECTION_FIELDS["sessions-count"]),
            html.Span(id="sessions-count-error", className="error"),
        ]),
        html.Div(id="sessions-ahead"),
        html.Div(className="cols", children=[_graph("length-chart"), _graph("final-chart")]),

        html.H2("Win chance against base unit, both models"),
        _job_controls("units", "Compute the curve"),
        html.Div(id="units-setting", className="setting-line"),
        html.Div(id="units-note", className="note"),
        _graph("units-chart"),

        html.H2("Goal × max loss: the best unit per cell"),
        html.Div(className="actions", children=[
            _labelled("goals", "map-goals", "", placeholder="10, 20, 40", wide=True),
            _labelled("max losses", "map-losses", "", placeholder="25, 50, 100", wide=True),
            html.Span(id="map-error", className="error"),
        ]),
        html.Div("Left empty: half, once and twice the setting's own.", className="note"),
        _job_controls("map", "Compute the map"),
        html.Div(id="map-setting", className="setting-line"),
        _graph("map-chart"),

        html.H2("A session of the real plug-in on the simulated table"),
        html.Div(className="actions", children=[
            _labelled("seed", "session-seed", SECTION_FIELDS["session-seed"]),
            html.Button("Play", id="play-session", n_clicks=0),
        ]),
        html.Div(className="actions", children=[
            _labelled("or open", "session-source", "",
                      placeholder="recording.txt or corvane.sqlite3:ID", wide=True),
            html.Button("Open", id="open-session", n_clicks=0),
            html.Button("Cancel", id="session-cancel", n_clicks=0, disabled=True),
            html.Span(id="session-progress", className="progress"),
            _poll("session-poll"),
            dcc.Store(id="session-job"),
        ]),
        html.Div(id="session-error", className="error"),
        html.Div(id="session-setting", className="setting-line"),
        html.Div(id="session-summary"),
        html.Div(id="session-live-note", className="note"),
        _graph("session-chart"),

        html.H2("Many sessions of the plug-in against the exact chances"),
        html.Div(className="actions", children=[
            _labelled("sessions", "batch-sessions", SECTION_FIELDS["batch-sessions"]),
            _labelled("first seed", "batch-seed", SECTION_FIELDS["batch-seed"]),
            html.Span(id="batch-error", className="error"),
        ]),
        _job_controls("batch", "Play them", button_id="batch-play"),
        html.Div(id="batch-setting", className="setting-line"),
        html.Div(id="batch-summary"),
        html.Div(id="batch-check"),
        _graph("batch-chart"),
    ])
