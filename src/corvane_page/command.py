"""`corvane-odds app`: serve the page on this machine until Ctrl-C.

The page answers only its owner: every request must carry the token made at
start (in the printed address, then in the cookie the first answer sets) and
name the server by one of its own host names; anything else is refused (403)
before the page sees it. A malformed request gets a 4xx and a fault of the
page a 500, each with one line on stderr: no traceback reaches a response
or the log."""
import argparse
import hmac
import html
import ipaddress
import os
import secrets
import signal
import socket
import socketserver
import sys
import tempfile
import threading
import urllib.parse
from http.cookies import CookieError, SimpleCookie

DEFAULT_HOST = "127.0.0.1"
LOOPBACK = ("127.0.0.1", "localhost", "::1")
DEFAULT_PORT = 8050
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130
JOIN_SECONDS = 5.0
# A request body larger than this is refused (413) before it is read: the
# page's own requests are a few kilobytes.
MAX_BODY = 1 << 20
# Connections served at once (a thread each); more wait for one of these to
# end. A connection that sends nothing for IDLE_SECONDS is closed (a
# browser's kept-alive ones too), so idle ones cannot hold every place.
MAX_REQUESTS = 64
IDLE_SECONDS = 15
TOKEN_PARAM = "token"
# Addresses that listen on every interface of the machine.
WILDCARD = ("0.0.0.0", "::", "")


def _port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port number") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port from 0 to 65535 "
                                         f"(0: any free port)")
    return value


def _workers(text):
    from corvane_odds import settings

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    cores = settings.cores()
    if not 1 <= value <= cores:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count from 1 to {cores} "
                                         f"(the cores this process may use)")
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
    a.add_argument("--workers", type=_workers, default=None,
                   help="work run at once, in worker processes and the server's own threads "
                        "(default: half the cores, at least 1, at most 8; at most the cores)")
    return a


def _log(line):
    print(f"corvane-odds app: {line}", file=sys.stderr, flush=True)


def _shown(text, limit=120):
    """A client's text (a path, a header) fit for one line of the log."""
    text = text if len(text) <= limit else text[:limit] + "…"
    return text.encode("unicode_escape", "backslashreplace").decode("ascii")


class Guard:
    """WSGI middleware in front of the page: the Host header must be one of
    the server's names and the request must carry the token, in the address
    (`?token=`, which also sets the cookie) or in the cookie. Compared in
    constant time."""

    def __init__(self, app, token, host, port):
        self.app = app
        self.token = token.encode("ascii")
        self.port = port
        self.cookie = f"corvane-token-{port}"
        self.names = {"127.0.0.1", "localhost", "::1", host.lower().strip("[]")}
        self.any_address = host in WILDCARD
        if self.any_address:
            self.names |= {socket.gethostname().lower(), socket.getfqdn().lower()}

    def host_ok(self, header):
        """Whether a Host header names this server: one of its names and its port."""
        header = header.strip().lower()
        if header.startswith("["):
            name, sep, rest = header[1:].partition("]")
            if not sep:
                return False
            port = rest[1:] if rest.startswith(":") else ("" if not rest else None)
        else:
            name, sep, port = header.rpartition(":")
            if not sep:
                name, port = header, ""
        if port is None or (port != str(self.port) and not (port == "" and self.port == 80)):
            return False
        if name in self.names:
            return True
        if self.any_address:
            # An address literal cannot be rebound by a web page's DNS.
            try:
                ipaddress.ip_address(name)
            except ValueError:
                return False
            return True
        return False

    def _same(self, given):
        return hmac.compare_digest(given.encode("utf-8", "surrogateescape"), self.token)

    def __call__(self, environ, start_response):
        method = environ.get("REQUEST_METHOD", "?")
        path = environ.get("PATH_INFO", "")
        where = f"{method} {_shown(path)}"
        if not self.host_ok(environ.get("HTTP_HOST", "")):
            return self.refuse(start_response, where,
                               f"Host {_shown(environ.get('HTTP_HOST', ''))!s} is not this "
                               f"server's name")
        origin = environ.get("HTTP_ORIGIN")
        if origin is not None and origin.lower() != "http://" + environ["HTTP_HOST"].lower():
            # A page of another origin (another port of this host included,
            # which the browser sends the cookie to) asked for this.
            return self.refuse(start_response, where, f"a request of another origin "
                                                      f"({_shown(origin)})")
        site = environ.get("HTTP_SEC_FETCH_SITE")
        if site not in (None, "same-origin", "none") and \
                environ.get("HTTP_SEC_FETCH_MODE") != "navigate":
            return self.refuse(start_response, where, f"a request of another site ({site})")
        query = urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), keep_blank_values=True)
        from_query = any(self._same(v) for v in query.get(TOKEN_PARAM, ()))
        from_cookie = False
        if not from_query:
            jar = SimpleCookie()
            try:
                jar.load(environ.get("HTTP_COOKIE", ""))
            except CookieError:
                pass
            morsel = jar.get(self.cookie)
            from_cookie = morsel is not None and self._same(morsel.value)
        if not (from_query or from_cookie):
            return self.refuse(start_response, where, "no token or a wrong one")

        def answer(status, headers, exc_info=None):
            headers = list(headers) + [("Referrer-Policy", "no-referrer"),
                                       ("X-Frame-Options", "DENY"),
                                       ("X-Content-Type-Options", "nosniff")]
            if from_query:
                headers.append(("Set-Cookie", f"{self.cookie}={self.token.decode()}; Path=/; "
                                              f"HttpOnly; SameSite=Strict"))
            return start_response(status, headers, exc_info)

        return self.app(environ, answer)

    @staticmethod
    def refuse(start_response, where, why):
        _log(f"refused {where}: {why}")
        body = (b"forbidden: this page answers only the address it printed when it "
                b"started (with its token)\n")
        start_response("403 Forbidden", [("Content-Type", "text/plain; charset=utf-8"),
                                         ("Content-Length", str(len(body))),
                                         ("Cache-Control", "no-store")])
        return [body]


class _CallbackFault(Exception):
    """A callback of the page failed: the page's fault, not the request's."""


def harden(app):
    """The page's server answers a malformed request with a 4xx and a fault
    of its own with a 500, each with one line on stderr and no traceback."""
    from flask import request
    from werkzeug.exceptions import HTTPException

    server = app.server
    server.config["MAX_CONTENT_LENGTH"] = MAX_BODY

    def on_callback_error(err):
        raise _CallbackFault(f"{type(err).__name__}: {err}") from err

    # Dash hands a callback's exception to this instead of printing it.
    app._on_error = on_callback_error

    def where():
        return f"{request.method} {_shown(request.path)}"

    @server.errorhandler(Exception)
    def _one_line(err):
        if isinstance(err, HTTPException):
            if err.code is not None and err.code >= 500:
                _log(f"failed {where()}: {err.code} {err.name}")
            else:
                _log(f"refused {where()}: {err.code} {err.name}")
            return f"{err.code} {err.name}\n", err.code or 500, {"Content-Type": "text/plain"}
        if isinstance(err, _CallbackFault):
            _log(f"internal error in {where()}: {_shown(str(err), 300)}")
            return "internal error\n", 500, {"Content-Type": "text/plain"}
        if type(err).__name__ == "DependencyException":
            # A script or style the page does not serve.
            _log(f"refused {where()}: 404 Not Found ({_shown(str(err).splitlines()[0], 200)})")
            return "404 Not Found\n", 404, {"Content-Type": "text/plain"}
        # Anything else went wrong before a callback ran: the request did not
        # have the shape of the page's own.
        _log(f"refused {where()}: malformed request ({type(err).__name__}: "
             f"{_shown(str(err), 200)})")
        return "malformed request\n", 400, {"Content-Type": "text/plain"}

    return app


def _opener(url):
    """What to hand the browser for --open: a file of the user's own that
    sends it on to the address, so that the token never appears on a command
    line that other users of the machine can list. (folder, file)"""
    folder = tempfile.mkdtemp(prefix="corvane-page-")
    path = os.path.join(folder, "open.html")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0),
                 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as fh:
        shown = html.escape(url)
        fh.write(f'<!doctype html><meta charset="utf-8"><meta http-equiv="refresh" '
                 f'content="0;url={shown}"><a href="{shown}">Corvane odds</a>\n')
    return folder, path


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


def serve(host, port, open_browser=False, out=None, exiting=False, workers=None):
    """Serve until interrupted; returns the exit status. `exiting`: the
    process ends right after (the command line), so a Ctrl-C or SIGTERM that
    comes once the server has stopped stays ignored instead of cutting the
    exit short with another status; otherwise the previous handlers are put back."""
    out = out or sys.stdout
    # Without dash or plotly this raises ImportError, which the command's
    # launcher turns into its one line naming the extra.
    from werkzeug.serving import WSGIRequestHandler, make_server

    from . import data, jobs, page

    class QuietHandler(WSGIRequestHandler):
        timeout = IDLE_SECONDS

        def log_request(self, *args, **kwargs):
            pass

        def log_error(self, fmt, *args):
            # The HTTP layer's own refusals (a malformed request line): one line.
            # An idle connection closed after IDLE_SECONDS is no one's mistake.
            if fmt.startswith("Request timed out"):
                return
            _log(f"refused a request from {self.address_string()}: "
                 f"{_shown(fmt % args, 200)}")

    try:
        sock = listen(host, port)
    except (OSError, OverflowError, UnicodeError) as e:
        print(f"corvane-odds app: cannot listen on {host}:{port}: "
              f"{getattr(e, 'strerror', None) or e}", file=sys.stderr)
        return EXIT_FAILED
    app = harden(page.make_app(jobs.Jobs(workers=workers, weigh=data.job_weight,
                                         abandon=jobs.ABANDON_SECONDS)))
    token = secrets.token_urlsafe(32)
    actual_port = sock.getsockname()[1]
    guarded = Guard(app.server, token, host, actual_port)
    with sock:
        # The server takes a copy of the listening socket.
        server = make_server(host, port, guarded, threaded=True,
                             request_handler=QuietHandler, fd=sock.fileno())
    requests = threading.BoundedSemaphore(MAX_REQUESTS)
    plain_process = server.process_request

    def process_request(request, client_address):
        # At most MAX_REQUESTS threads: the accept loop waits for a free one.
        requests.acquire()
        try:
            plain_process(request, client_address)
        except BaseException:
            requests.release()
            raise

    plain_done = server.process_request_thread

    def process_request_thread(request, client_address):
        try:
            plain_done(request, client_address)
        finally:
            requests.release()

    server.process_request = process_request
    server.process_request_thread = process_request_thread
    shown = f"[{host}]" if ":" in host else host
    url = f"http://{shown}:{server.port}/?{TOKEN_PARAM}={token}"
    opener = None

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
                  f"records by their path on this machine for anyone who reaches {host} with "
                  f"the address above (its token)", file=sys.stderr, flush=True)
        if open_browser:
            import pathlib
            import webbrowser

            opener = _opener(url)
            threading.Thread(target=webbrowser.open, args=(pathlib.Path(opener[1]).as_uri(),),
                             daemon=True).start()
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
        if opener is not None:
            import shutil

            shutil.rmtree(opener[0], ignore_errors=True)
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
        return serve(args.host, args.port, args.open, exiting=True, workers=args.workers)
    except KeyboardInterrupt:
        # Ctrl-C before the server was listening.
        print("corvane-odds app: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
