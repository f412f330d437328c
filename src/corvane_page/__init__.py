"""The odds tool's local web page (`corvane-odds app`): the setting form, the
plan's exact chances beside the host's own estimate, the win chance by base
unit, the goal x max-loss map and a session viewer over the simulated table.

Importing this package loads nothing heavy; Dash and Plotly are imported when
the page is made. The simulated table runs only in the page's worker
processes (`worker`), so its stand-ins for the host's modules never reach
the server's `sys.path`.
"""
