"""`corvane-odds app`: serve the page on this machine until Ctrl-C."""
import argparse
import os
import signal
import socket
import socketserver
import sys
import threading

DEFAULT_HOST = "127.0.0.1"
LOOPBACK = ("127.0.0.1", "localhost", "::1")
DEFAULT_PORT = 8050
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
JOIN_SECONDS = 5.0


def _port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port from 0 to 65535 "
                                         f"(0: any free port)")
    return value


def add_parser(sub):
    """The `app` subcommand, on the command line's subparsers."""
    a = sub.add_parser("app", help="the local web page (Ctrl-C stops it)",
                       description="Serve the odds tool's page on this machine. It prints its "
                                   "address; Ctrl-C stops it.")
    a.add_argument("--port", type=_port, default=DEFAULT_PORT,
                   help="port to listen on (default %(default)s; 0: any free port)")
    a.add_argument("--host", default=DEFAULT_HOST,
                   help="address to listen on (default %(default)s: this machine only)")
    a.add_argument("--open", action="store_true", help="open the page in the default browser")
    return a


def listen(host, port):
    """The listening socket, bound here so that a failure is ours to word
    (the server library would print its own lines and exit)."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    info = socket.getaddrinfo(host, port, family, socket.SOCK_STREAM)[0]
    sock = socket.socket(info[0], socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(info[4])
        sock.listen(128)
    except BaseException:
        sock.close()
        raise
    return sock


class _Stop(Exception):
    pass


def serve(host, port, open_browser=False, out=None, exiting=False):
    """Serve until interrupted; returns the exit status. `exiting`: the
    process ends right after (the command line), so a Ctrl-C or SIGTERM that
    comes once the server has stopped stays ignored instead of cutting the
    exit short with another status; otherwise the previous handlers are put back."""
    out = out or sys.stdout
    # Without dash or plotly this raises ImportError, which the command's
    # launcher turns into its one line naming the extra.
    from werkzeug.serving import WSGIRequestHandler, make_server

    from . import page

    class QuietHandler(WSGIRequestHandler):
        def log_request(self, *args, **kwargs):
            pass

    try:
        sock = listen(host, port)
    except (OSError, OverflowError, UnicodeError) as e:
        print(f"corvane-odds app: cannot listen on {host}:{port}: "
              f"{getattr(e, 'strerror', None) or e}", file=sys.stderr)
        return EXIT_FAILED
    app = page.make_app()
    with sock:
        # The server takes a copy of the listening socket.
        server = make_server(host, port, app.server, threaded=True,
                             request_handler=QuietHandler, fd=sock.fileno())
    shown = f"[{host}]" if ":" in host else host
    url = f"http://{shown}:{server.port}/"

    def on_term(signum, frame):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise _Stop()

    def on_int(signum, frame):
        # The first Ctrl-C stops the server; later ones must not cut the
        # shutdown short with a thread still inside the core.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        raise KeyboardInterrupt

    # In place before the address is told: whoever reads it may signal at once.
    previous = signal.signal(signal.SIGTERM, on_term)
    previous_int = signal.signal(signal.SIGINT, on_int)
    status = 0
    try:
        print(f"corvane-odds app: serving on {url} (Ctrl-C stops it)", file=out, flush=True)
        if host not in LOOPBACK:
            print(f"corvane-odds app: note: the page plays sessions and opens recordings and "
                  f"records by their path on this machine for anyone who reaches {host}",
                  file=sys.stderr, flush=True)
        if open_browser:
            import webbrowser

            threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()
        # socketserver's loop itself: werkzeug's own swallows the Ctrl-C.
        socketserver.BaseServer.serve_forever(server, poll_interval=0.2)
    except KeyboardInterrupt:
        status = EXIT_INTERRUPTED
    except _Stop:
        status = 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN if exiting else previous)
        server.server_close()
        app.corvane_jobs.cancel_all()
        # A solve stops at its next look at the progress callable (a tenth of
        # a second); a thread left inside the core when the interpreter ends
        # would take the process down with it.
        ended = app.corvane_jobs.join(JOIN_SECONDS)
    print("corvane-odds app: interrupted" if status else "corvane-odds app: stopped",
          file=sys.stderr, flush=True)
    if not ended:
        sys.stdout.flush()
        os._exit(status)
    if not exiting:
        signal.signal(signal.SIGINT, previous_int)
    return status


def main(args):
    try:
        return serve(args.host, args.port, args.open, exiting=True)
    except KeyboardInterrupt:
        # Ctrl-C before the server was listening.
        print("corvane-odds app: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
