"""The page: the Dash app over the server's jobs, its layout and each
section's callbacks. Every computation goes through `data` as a background
job; the page polls each job until it is done and draws its result."""
import dash

from . import jobs as jobmod
from .layout import ASSETS, layout
from .sections import address, batch, goal_map, session, setting, units

SECTIONS = (address, setting, units, goal_map, session, batch)


def make_app(jobs=None):
    """The Dash app over a `jobs.Jobs` (a fresh one by default)."""
    jobs = jobs if jobs is not None else jobmod.Jobs()
    app = dash.Dash(__name__, title="Corvane odds", assets_folder=ASSETS, serve_locally=True,
                    update_title=None, compress=False,
                    # A phone lays the page out at its own width.
                    meta_tags=[{"name": "viewport",
                                "content": "width=device-width, initial-scale=1"}])
    app.layout = layout
    app.corvane_jobs = jobs

    @app.server.route("/_corvane/status")
    def status():
        return {"started": jobs.started, "running": [j.status() for j in jobs.running()]}

    for section in SECTIONS:
        section.register(app, jobs)
    return app
