"""The page's address holds its setting, so that a setting can be
bookmarked and shared: every field of the form, and each section's own
field where it is not at its default, by its element id
(`?base-unit=0.5&balance=200&goal=50&max-loss=150&chips=…&dozen-max=…`).

Opening such an address fills the fields and computes the setting; changing
a field rewrites the address (in place: no new page). A parameter the page
does not know (the server's `token`, say) is left as it is."""
from urllib.parse import parse_qsl, urlencode

import dash
from dash import Input, Output, no_update

from .. import data
from ..layout import SECTION_FIELDS

LINK_FIELDS = tuple(data.FIELDS) + tuple(SECTION_FIELDS)
DEFAULTS = dict(data.DEFAULTS, **SECTION_FIELDS)


def params(search):
    return parse_qsl((search or "").lstrip("?"), keep_blank_values=True)


def field_values(search):
    """The fields an address sets, by id (the last of a field given twice)."""
    return {k: v for k, v in params(search) if k in LINK_FIELDS}


def setting_values(search):
    """The setting's fields an address sets, by id."""
    return {k: v for k, v in field_values(search).items() if k in data.FIELDS}


def _text(field, value):
    text = "" if value is None else str(value).strip()
    # Lists go without their spaces ("0.1,0.5,1,5"): the address stays readable.
    return text.replace(" ", "") if field in ("chips", "map-goals", "map-losses") else text


def search_of(values, search):
    """The address's query for the fields' values: what the page does not
    know first, as it was, then the setting's fields, then each section's
    field that is not at its default."""
    others = [(k, v) for k, v in params(search) if k not in LINK_FIELDS]
    ours = [(f, _text(f, values.get(f))) for f in LINK_FIELDS
            if f in data.FIELDS or (values.get(f) or "") != DEFAULTS[f]]
    return "?" + urlencode(others + ours, safe=",")


def register(app, jobs):
    @app.callback([Output("url", "search")] + [Output(f, "value") for f in LINK_FIELDS],
                  [Input("url", "search")] + [Input(f, "value") for f in LINK_FIELDS])
    def follow(search, *values):
        if dash.ctx.triggered_id in (None, "url"):
            given = field_values(search)
            return [no_update] + [given.get(f, no_update) for f in LINK_FIELDS]
        new = search_of(dict(zip(LINK_FIELDS, values)), search)
        return [new if new != (search or "") else no_update] + [no_update] * len(LINK_FIELDS)
