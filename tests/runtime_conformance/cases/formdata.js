// `FormData` entries, and form bodies read back.
(async () => {
  const describe = async (f) => {
    try {
      return await f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const form = new FormData();
  form.append("a", "1");
  form.append("b", "2");
  form.append("a", "3");
  form.append("c", "4");
  form.append("a", "5");
  emit("get first", form.get("a"));
  emit("getAll", form.getAll("a").join());
  emit("get missing", form.get("x"));
  form.set("a", "new");
  emit("set keeps first position", JSON.stringify([...form]));
  form.set("d", "appended");
  emit("set appends", [...form.keys()].join());
  form.delete("b");
  emit("delete", `${form.has("b")} ${[...form.values()].join()}`);
  const files = new FormData();
  files.append("blob", new Blob(["x"], { type: "text/x-app" }));
  files.append("named", new Blob(["y"]), "y.bin");
  files.append("file", new File(["z"], "z.txt", { type: "text/plain" }));
  files.append("renamed", new File(["z"], "z.txt"), "other.txt");
  files.set("set", new Blob(["w"], { type: "text/x-set" }));
  for (const [name, value] of files) {
    emit(`entry ${name}`, `${value instanceof File} ${value.name} ${value.type} ${await value.text()}`);
  }
  const order = [];
  files.forEach((value, name, self) => order.push(`${name}:${self === files}`));
  emit("forEach", order.join());
  emit("tag", Object.prototype.toString.call(form));
  emit("file name with a string", await describe(() => form.append("s", "x", "name.txt")));
  emit("set file name with a number", await describe(() => form.set("s", 1, "name.txt")));
  const numbers = new FormData();
  numbers.append("n", 1);
  emit("FormData non-string value", typeof numbers.get("n"));
  const urlencoded = new Response("a=1&b=%20x+y&&c", {
    headers: { "content-type": "application/x-www-form-urlencoded" },
  });
  emit("urlencoded body", JSON.stringify([...(await urlencoded.formData())]));
  const multipart = new Response(form);
  const type = multipart.headers.get("content-type");
  emit("multipart content type", type.startsWith("multipart/form-data; boundary="));
  const body = await multipart.text();
  emit("multipart boundary in body", body.startsWith(`--${type.slice(type.indexOf("=") + 1)}\r\n`));
  emit("multipart field", body.includes('Content-Disposition: form-data; name="a"\r\n\r\nnew\r\n'));
  const escaped = new FormData();
  escaped.append('q"\n', "line\nbreak");
  escaped.append("f", new File(["bytes"], 'f"1.txt', { type: "text/plain" }));
  const escapedBody = await new Response(escaped).text();
  emit("multipart escaped name", escapedBody.includes('name="q%22%0D%0A"'));
  emit("multipart value line breaks", escapedBody.includes("line\r\nbreak"));
  emit("multipart file", escapedBody.includes('name="f"; filename="f%221.txt"\r\nContent-Type: text/plain\r\n\r\nbytes\r\n'));
  for (const [label, contentType] of [
    ["formData text/plain", "text/plain"],
    ["formData bad type", "not a type"],
    ["formData no boundary", "multipart/form-data"],
  ]) {
    emit(label, await describe(() => new Response("a=1", { headers: { "content-type": contentType } }).formData()));
  }
  emit("formData no content type", await describe(() => new Response(new Uint8Array([1])).formData()));
})().catch((e) => emit("uncaught", e));
