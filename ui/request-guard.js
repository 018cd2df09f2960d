// The request guard of the main window, injected at document start into every
// frame (by the program, and by browser tests against the test bridge). A Blob,
// a File or a FormData holding one must never reach the scheme as a request body (reading such a
// body crashes the web view's process host), so bodies of requests to our own
// origin are turned into bytes first. Every request to our own origin that is
// not GET or HEAD is marked: "1" with a body, "0" without. Other hosts (the
// video service's upload hosts among them) are left alone.
(function () {
  "use strict";
  var MARKER = "x-quillaron-body";
  var originalFetch = window.fetch;
  // The test bridge serves the same pages over loopback HTTP; there the
  // page's own origin stands for the scheme's.
  var bridged = location.protocol === "http:" && location.hostname === "127.0.0.1";
  function own(url) {
    try {
      var u = new URL(String(url), document.baseURI);
      if (bridged) return u.origin === location.origin;
      return u.protocol === "studio:" && u.hostname === "localhost" && u.port === "";
    } catch (e) {
      return false;
    }
  }
  function marked(method) {
    var m = String(method || "GET").toUpperCase();
    return m !== "GET" && m !== "HEAD";
  }
  function holdsFile(form) {
    var found = false;
    form.forEach(function (value) { if (value instanceof Blob) found = true; });
    return found;
  }
  function quoted(text) {
    return String(text).replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
  }
  // The engine cannot turn a form holding files into bytes itself, so the
  // multipart body is written here.
  function multipart(form) {
    var boundary = "----QuillaronFormBoundary" + Math.random().toString(16).slice(2) + Date.now().toString(16);
    var encoder = new TextEncoder();
    var pending = [];
    form.forEach(function (value, name) {
      if (value instanceof Blob) {
        var file = value instanceof File ? value.name : "blob";
        pending.push(Promise.resolve(encoder.encode("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
          quoted(name) + "\"; filename=\"" + quoted(file) + "\"\r\nContent-Type: " +
          (value.type || "application/octet-stream") + "\r\n\r\n")));
        pending.push(value.arrayBuffer().then(function (bytes) { return new Uint8Array(bytes); }));
        pending.push(Promise.resolve(encoder.encode("\r\n")));
      } else {
        pending.push(Promise.resolve(encoder.encode("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
          quoted(name) + "\"\r\n\r\n" + String(value).replace(/\r\n|\r|\n/g, "\r\n") + "\r\n")));
      }
    });
    pending.push(Promise.resolve(encoder.encode("--" + boundary + "--\r\n")));
    return Promise.all(pending).then(function (parts) {
      var size = parts.reduce(function (sum, part) { return sum + part.byteLength; }, 0);
      var bytes = new Uint8Array(size);
      var at = 0;
      parts.forEach(function (part) { bytes.set(part, at); at += part.byteLength; });
      return { body: bytes.buffer, type: "multipart/form-data; boundary=" + boundary };
    });
  }
  // Bytes in place of a Blob, a File or a form with files; anything else as it is.
  function safe(body) {
    if (body instanceof Blob) {
      return body.arrayBuffer().then(function (bytes) { return { body: bytes, type: body.type || null }; });
    }
    if (body instanceof FormData && holdsFile(body)) return multipart(body);
    return Promise.resolve({ body: body, type: null });
  }

  window.fetch = function (input, init) {
    var isRequest = input instanceof Request;
    var url = isRequest ? input.url : input;
    var method = init && init.method !== undefined ? init.method : (isRequest ? input.method : "GET");
    if (!own(url) || !marked(method)) return originalFetch.apply(this, arguments);
    var given = init && "body" in init;
    var source = given ? Promise.resolve(init.body) :
      (isRequest && input.body !== null ? input.arrayBuffer() : Promise.resolve(null));
    return source.then(safe).then(function (converted) {
      var options = {};
      if (isRequest) {
        ["credentials", "cache", "redirect", "referrer", "integrity", "keepalive", "signal"].forEach(function (key) {
          options[key] = input[key];
        });
      }
      if (init) Object.keys(init).forEach(function (key) { options[key] = init[key]; });
      var headers = new Headers(init && init.headers !== undefined ? init.headers : (isRequest ? input.headers : undefined));
      var body = converted.body === undefined ? null : converted.body;
      if (converted.type && !headers.has("content-type")) headers.set("content-type", converted.type);
      headers.set(MARKER, body === null ? "0" : "1");
      options.method = method;
      options.headers = headers;
      options.body = body;
      return originalFetch.call(window, isRequest ? input.url : input, options);
    });
  };

  var proto = XMLHttpRequest.prototype;
  var open = proto.open, send = proto.send, setHeader = proto.setRequestHeader;
  proto.open = function (method, url) {
    this.__quillaronMethod = method;
    this.__quillaronUrl = url;
    this.__quillaronType = false;
    return open.apply(this, arguments);
  };
  proto.setRequestHeader = function (name, value) {
    if (String(name).toLowerCase() === "content-type") this.__quillaronType = true;
    return setHeader.apply(this, arguments);
  };
  proto.send = function (body) {
    var xhr = this;
    if (!own(xhr.__quillaronUrl) || !marked(xhr.__quillaronMethod)) return send.apply(xhr, arguments);
    if (body === undefined || body === null) {
      setHeader.call(xhr, MARKER, "0");
      return send.call(xhr, null);
    }
    if (body instanceof Blob || (body instanceof FormData && holdsFile(body))) {
      safe(body).then(function (converted) {
        if (converted.type && !xhr.__quillaronType) setHeader.call(xhr, "content-type", converted.type);
        setHeader.call(xhr, MARKER, "1");
        send.call(xhr, converted.body);
      });
      return;
    }
    setHeader.call(xhr, MARKER, "1");
    return send.call(xhr, body);
  };
})();
