// `Request` and `Response`: URLs, methods, bodies, readers, clones and the static makers.
(async () => {
  const describe = async (f) => {
    try {
      return await f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const get = new Request("https://quorva.test/a/../b?x=1#frag");
  emit("url parsed", get.url);
  emit("default method", get.method);
  emit("URL input", new Request(new URL("HTTPS://Quorva.test:443/u?x#y")).url);
  emit("redirect to URL", Response.redirect(new URL("https://quorva.test/r?q")).headers.get("location"));
  emit("signal", `${get.signal instanceof AbortSignal} ${get.signal.aborted}`);
  for (const method of ["post", "Delete", "options", "put", "head", "get", "custom"]) {
    emit(`method ${method}`, new Request("http://quorva.test", { method }).method);
  }
  emit("Request patch method", new Request("http://quorva.test", { method: "patch" }).method);
  emit("Request file URL", await describe(() => new Request("file:///etc/hosts").url));
  emit("Request relative URL", await describe(() => new Request("/relative")));
  emit("Request no URL", await describe(() => new Request()));
  emit("bad method", await describe(() => new Request("http://quorva.test", { method: "GET /x" })));
  emit("GET with body", await describe(() => new Request("http://quorva.test", { body: "x" })));
  emit("HEAD with body", await describe(() => new Request("http://quorva.test", { method: "HEAD", body: "x" })));
  const post = new Request("http://quorva.test", { method: "POST", body: "héllo" });
  emit("string body type", post.headers.get("content-type"));
  emit("bodyUsed before", post.bodyUsed);
  emit("string body text", await post.text());
  emit("bodyUsed after", post.bodyUsed);
  emit("read twice", await describe(() => post.text()));
  emit("no body read twice", `${await get.text()}|${await get.text()}`);
  const params = new URLSearchParams([["a", "1 2"], ["b", "é"]]);
  const form = new Request("http://quorva.test", { method: "POST", body: params });
  emit("Request URLSearchParams type", form.headers.get("content-type"));
  emit("URLSearchParams body", await form.text());
  emit("Response URLSearchParams content type", new Response(params).headers.get("content-type"));
  const typed = new Request("http://quorva.test", {
    method: "PUT",
    body: new Blob(["{}"], { type: "application/json" }),
  });
  emit("blob body type", typed.headers.get("content-type"));
  const explicit = new Request("http://quorva.test", {
    method: "PUT",
    headers: { "Content-Type": "text/x-app" },
    body: new Blob(["b"], { type: "application/json" }),
  });
  emit("header wins", `${explicit.headers.get("content-type")} ${(await explicit.blob()).type}`);
  const bytes = new Request("http://quorva.test", { method: "POST", body: new Uint8Array([1, 2, 3]) });
  emit("bytes body", `${bytes.headers.get("content-type")} ${new Uint8Array(await bytes.arrayBuffer()).join()}`);
  const json = new Request("http://quorva.test", { method: "POST", body: '{"a":[1]}' });
  emit("json", JSON.stringify(await json.json()));
  const source = new Request("http://quorva.test/s", {
    method: "POST",
    headers: { "x-app": "1" },
    body: "moved",
  });
  const moved = new Request(source);
  emit("from Request", `${moved.url} ${moved.method} ${moved.headers.get("x-app")} ${source.bodyUsed}`);
  emit("from Request body", await moved.text());
  emit("from used Request", await describe(() => new Request(source)));
  const base = new Request("http://quorva.test/r", { headers: { "x-app": "1" } });
  const replaced = new Request(base, { headers: { other: "2" } });
  emit("headers replaced", `${replaced.headers.get("x-app")} ${replaced.headers.get("other")}`);
  const original = new Request("http://quorva.test", { method: "POST", body: "twice" });
  const cloned = original.clone();
  emit("clone", `${await cloned.text()} ${await original.text()} ${cloned.method}`);
  emit("Request toJSON", JSON.stringify(original));
  emit("Request tag", Object.prototype.toString.call(original));

  const plain = new Response();
  emit("Response defaults", `${plain.status} ${plain.ok} ${JSON.stringify(plain.statusText)} ${plain.type} ${plain.redirected} ${JSON.stringify(plain.url)}`);
  emit("Response body null", plain.body);
  for (const status of [199, 600, 200.5, "201", "x"]) {
    emit(`Response status ${status}`, await describe(() => new Response(null, { status }).status));
  }
  emit("Response ok", `${new Response(null, { status: 299 }).ok} ${new Response(null, { status: 300 }).ok}`);
  const text = new Response("body", { status: 201, statusText: "Created", headers: { "x-app": "1" } });
  emit("Response text", `${text.status} ${text.statusText} ${text.headers.get("content-type")} ${await text.text()}`);
  emit("Response read twice", await describe(() => text.arrayBuffer()));
  const error = Response.error();
  emit("Response.error status", error.status);
  emit("Response.error type", error.type);
  const redirect = Response.redirect("https://quorva.test/next", 307);
  emit("redirect", `${redirect.status} ${redirect.headers.get("location")}`);
  emit("redirect default", Response.redirect("https://quorva.test/").status);
  emit("redirect bad status", await describe(() => Response.redirect("https://quorva.test/", 200)));
  emit("redirect bad URL", await describe(() => Response.redirect("/relative")));
  const made = Response.json({ a: [1, "b"] }, { status: 202, headers: { "x-app": "1" } });
  emit("Response.json", `${made.status} ${made.headers.get("content-type")} ${await made.text()}`);
  emit("Response.json own type", Response.json(1, { headers: { "content-type": "application/x-app" } }).headers.get("content-type"));
  emit("Response.json undefined", await describe(() => Response.json(undefined)));
  const cyclic = {};
  cyclic.self = cyclic;
  emit("Response.json cyclic", await describe(() => Response.json(cyclic)));
  const streamed = new Response(
    new ReadableStream({
      start(controller) {
        controller.enqueue(new TextEncoder().encode("str"));
        controller.enqueue(new TextEncoder().encode("eam"));
        controller.close();
      },
    }),
  );
  const streamedClone = streamed.clone();
  emit("stream body", `${await streamed.text()} ${await streamedClone.text()}`);
  emit("stream body type", streamed.headers.get("content-type"));
  const strings = new Response(new ReadableStream({ start(c) { c.enqueue("text"); c.close(); } }));
  emit("stream of strings", await describe(() => strings.text()));
  const blobBody = await new Response("abc", { headers: { "content-type": "text/x-app" } }).blob();
  emit("blob reader", `${blobBody.size} ${blobBody.type}`);
  const withBody = new Response("x");
  emit("body getter", `${withBody.body instanceof ReadableStream} ${withBody.body === withBody.body}`);
  emit("Response toJSON", JSON.stringify(text));
  emit("Response tag", Object.prototype.toString.call(text));
})().catch((e) => emit("uncaught", e));
