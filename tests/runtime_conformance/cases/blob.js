// `Blob` and `File`: parts, types, slices and readers.
(async () => {
  const describe = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const bytes = new Uint8Array([104, 105]);
  const blob = new Blob(["ab", bytes, new Blob(["é"]), bytes.buffer, new DataView(bytes.buffer, 1)], {
    type: "Text/Plain;Charset=UTF-8",
  });
  bytes[0] = 0;
  emit("size", blob.size);
  emit("type lower-cased", blob.type);
  emit("text copies parts", await blob.text());
  emit("type non-ASCII", JSON.stringify(new Blob([], { type: "text/é" }).type));
  emit("type control", JSON.stringify(new Blob([], { type: "a\nb" }).type));
  emit("invalid UTF-8", JSON.stringify(await new Blob([new Uint8Array([0xff, 0x61, 0xc3])]).text()));
  emit("lone surrogate", Array.from(new Uint8Array(await new Blob(["\ud800"]).arrayBuffer())).join());
  emit("shared memory view", (await new Blob([new Uint8Array(new SharedArrayBuffer(3))]).arrayBuffer()).byteLength);
  emit("no parts", `${new Blob().size} ${JSON.stringify(new Blob().type)}`);
  const text = new Blob(["0123", "4567", "89"]);
  for (const [label, args] of [
    ["slice 1 3", [1, 3]],
    ["slice -3", [-3]],
    ["slice 0 -1", [0, -1]],
    ["slice across parts", [3, 7]],
    ["slice reversed", [5, 1]],
    ["slice past end", [8, 100]],
    ["slice -100 2", [-100, 2]],
  ]) {
    const part = text.slice(...args);
    emit(label, `${part.size} ${await part.text()}`);
  }
  emit("slice type", text.slice(0, 1, "Application/X-App").type);
  emit("slice default type", JSON.stringify(blob.slice(0, 1).type));
  emit("slice of slice", await text.slice(2).slice(1, 4).text());
  const buffer = await text.arrayBuffer();
  emit("arrayBuffer", `${buffer instanceof ArrayBuffer} ${buffer.byteLength}`);
  const reader = text.stream().getReader();
  let streamed = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    streamed += `${value instanceof Uint8Array}:${value.length};`;
  }
  emit("stream chunks are bytes", streamed.startsWith("true:"));
  emit("stream bytes", await new Response(text.stream()).text());
  const file = new File(["quorva"], "app.txt", { type: "text/plain", lastModified: 42.9 });
  emit("File", `${file.name} ${file.type} ${file.size} ${file.lastModified} ${file instanceof Blob}`);
  emit("File name converted", new File([], 7).name);
  emit("File lastModified default", typeof new File([], "a").lastModified);
  emit("File as part", await new Blob([file, "!"]).text());
  emit("tags", `${Object.prototype.toString.call(blob)} ${Object.prototype.toString.call(file)}`);
  emit("File one argument", describe(() => new File([])));
  emit("Blob of a number", describe(() => new Blob(5)));
})().catch((e) => emit("uncaught", e));
