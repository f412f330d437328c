"""The page's layout: the element ids are its interface (docs/app.md)."""
import os

from dash import dcc, html

from . import data
from .figures import empty
from .words import DASH, OUTCOME_IDS

POLL_MS = 150
# A poll is one tick at a time: each answer arms the next (max_intervals one
# past the count it saw), and 0 stops it. A free-running interval would ask
# again before a slow answer came back, and the page keeps only the newest
# request of a callback: on a busy machine no answer would ever be drawn.
STOP_POLL = 0
ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")


def _poll(poll_id):
    return dcc.Interval(id=poll_id, interval=POLL_MS, max_intervals=STOP_POLL)


def _field(field):
    return html.Div(className="field", children=[
        html.Label(data.NAMES[field], htmlFor=field),
        dcc.Input(id=field, type="text", value=data.DEFAULTS[field], debounce=True,
                  autoComplete="off", spellCheck=False),
        html.Span(id=f"{field}-error", className="field-error"),
    ])




def _graph(gid, height=320):
    return dcc.Graph(id=gid, figure=empty(""), style={"height": f"{height}px"},
                     config={"displaylogo": False})


def _job_controls(prefix, label, button_id=None):
    return html.Div(className="actions", children=[
        html.Button(label, id=button_id or f"{prefix}-compute", n_clicks=0),
        html.Button("Cancel", id=f"{prefix}-cancel", n_clicks=0, disabled=True),
        html.Span(id=f"{prefix}-progress", className="progress"),
        _poll(f"{prefix}-poll"),
        dcc.Store(id=f"{prefix}-job"),
    ])


def layout():
    return html.Div([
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
        html.Div(id="plan-setting", className="note"),
        html.Div(className="cols", children=[
            html.Div([
                html.H2("The plan played, exactly"),
                html.Table(className="odds", children=[html.Tbody(
                    [html.Tr([html.Th(name), html.Td(DASH, id=oid,
                                                     className="big" if k == "won" else "")])
                     for k, oid, name in OUTCOME_IDS])]),
                html.Div(id="plan-stats"),
                html.Div(id="plan-method", className="note"),
            ]),
            html.Div([
                html.H2("What the host shows"),
                html.Table(className="odds", children=[html.Tbody([
                    html.Tr([html.Th("host's estimate"), html.Td(DASH, id="host-estimate",
                                                                  className="big")]),
                    html.Tr([html.Th("its model, exactly"), html.Td(DASH, id="model-exact")]),
                    html.Tr([html.Th("10000-session band (95 %)"),
                             html.Td(DASH, id="model-band")]),
                ])]),
                html.Div(id="host-note", className="note"),
            ]),
        ]),
        html.Div(className="cols", children=[_graph("length-chart"), _graph("final-chart")]),

        html.H2("Win chance against base unit, both models"),
        _job_controls("units", "Compute the curve"),
        _graph("units-chart"),

        html.H2("Goal × max loss: the best unit per cell"),
        html.Div(className="actions", children=[
            html.Label("goals", htmlFor="map-goals"),
            dcc.Input(id="map-goals", type="text", value="", debounce=True,
                      placeholder="e.g. 10, 20, 40"),
            html.Label("max losses", htmlFor="map-losses"),
            dcc.Input(id="map-losses", type="text", value="", debounce=True,
                      placeholder="e.g. 25, 50, 100"),
            html.Span(id="map-error", className="error"),
        ]),
        _job_controls("map", "Compute the map"),
        _graph("map-chart", 420),

        html.H2("A session of the real plug-in on the simulated table"),
        html.Div(className="actions", children=[
            html.Label("seed", htmlFor="session-seed"),
            dcc.Input(id="session-seed", type="text", value="2027", debounce=True),
            html.Button("Play", id="play-session", n_clicks=0),
            html.Label("or open", htmlFor="session-source"),
            dcc.Input(id="session-source", type="text", value="", debounce=True,
                      placeholder="recording.txt or corvane.sqlite3:ID", className="wide"),
            html.Button("Open", id="open-session", n_clicks=0),
            html.Button("Cancel", id="session-cancel", n_clicks=0, disabled=True),
            html.Span(id="session-progress", className="progress"),
            _poll("session-poll"),
            dcc.Store(id="session-job"),
        ]),
        html.Div(id="session-error", className="error"),
        html.Div(id="session-summary"),
        html.Div(id="session-live-note", className="note"),
        _graph("session-chart", 420),

        html.H2("Many sessions of the plug-in against the exact chances"),
        html.Div(className="actions", children=[
            html.Label("sessions", htmlFor="batch-sessions"),
            dcc.Input(id="batch-sessions", type="text", value="500", debounce=True),
            html.Label("first seed", htmlFor="batch-seed"),
            dcc.Input(id="batch-seed", type="text", value="1", debounce=True),
            html.Span(id="batch-error", className="error"),
        ]),
        _job_controls("batch", "Play them", button_id="batch-play"),
        html.Div(id="batch-summary"),
        _graph("batch-chart", 360),
    ])

