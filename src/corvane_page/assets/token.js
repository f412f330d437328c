// The page's token came in its address (?token=...) and the server answered
// with the cookie that carries it from now on: the address bar, the history
// and any link copied from it keep the other parameters, not the token.
(function () {
  var url = new URL(window.location.href);
  if (url.searchParams.has("token")) {
    url.searchParams.delete("token");
    window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
  }
})();
