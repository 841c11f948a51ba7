// Media types: the essence and the boundary parameter.
(() => {
  const inputs = [
    "text/html",
    "TEXT/HTML; Charset=UTF-8",
    "multipart/form-data; boundary=----quorva",
    "Multipart/Form-Data; BOUNDARY=\"a b\\\"c\"",
    "multipart/form-data; boundary=x; boundary=y",
    "multipart/form-data;boundary =x",
    "multipart/form-data; boundary=",
    "  application/json  ",
    "application/json;",
    "text/plain;;a=b",
    "text",
    "/plain",
    "text/",
    "te xt/plain",
    "text/pl\u00e9in",
    "",
    "*/*",
    "text/plain; a=\"unterminated",
  ];
  for (const input of inputs) {
    emit(`media type ${JSON.stringify(input)}`, JSON.stringify(mimeType(input)));
  }
})();
