// Text encoding as a script sees it: labels, UTF-8 and legacy decoders, BOM and fatal modes,
// streaming split at every byte, encodeInto, Base64 and the two stream forms.
(() => {
  const name = (f) => {
    try {
      return f();
    } catch (e) {
      return e.name;
    }
  };
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  const codes = (text) => Array.from(text, (c) => c.codePointAt(0).toString(16)).join(" ");
  const encoder = new TextEncoder();
  emit("encoder", `${encoder.encoding} ${Object.prototype.toString.call(encoder)}`);
  emit("encode", hex(encoder.encode("h\u00e9\u20ac\ud83d\ude00")));
  emit("encode nothing", `${encoder.encode().length} ${encoder.encode(undefined).length}`);
  emit("encode non-strings", `${hex(encoder.encode(null))} ${hex(encoder.encode(12))}`);
  emit("encode lone surrogate", hex(encoder.encode("a\ud800b")));
  emit("encode result", encoder.encode("x") instanceof Uint8Array);
  for (const [text, size] of [["\ud83d\ude00", 3], ["\ud83d\ude00", 4], ["ab\u00e9", 3], ["abc", -1], ["abc", 0]]) {
    const dest = new Uint8Array(Math.max(size, 0) + 2).fill(0xaa);
    const view = size < 0 ? new Uint8Array(0) : dest.subarray(0, size);
    const { read, written } = encoder.encodeInto(text, view);
    emit(`encodeInto ${codes(text)} into ${size}`, `${read} ${written} ${hex(dest)}`);
  }
  emit("encodeInto into a non-Uint8Array", name(() => encoder.encodeInto("a", new Uint16Array(2))));

  for (const label of [" UTF8 ", "unicode-1-1-utf-8", "Latin1", "ascii", "sjis", "utf-16", "UTF-16BE", "gbk", "koi8-u", "replacement", "nope", ""]) {
    emit(`label ${JSON.stringify(label)}`, name(() => new TextDecoder(label).encoding));
  }
  const utf8 = new TextDecoder();
  emit("decoder", `${utf8.encoding} ${utf8.fatal} ${utf8.ignoreBOM} ${Object.prototype.toString.call(utf8)}`);
  emit("decode nothing", JSON.stringify(utf8.decode()));
  emit("decode BOM", codes(utf8.decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61]))));
  emit("decode BOM ignored", codes(new TextDecoder("utf-8", { ignoreBOM: true }).decode(new Uint8Array([0xef, 0xbb, 0xbf, 0x61]))));
  emit("decode UTF-16LE BOM", codes(new TextDecoder("utf-16le").decode(new Uint8Array([0xff, 0xfe, 0x61, 0]))));
  emit("decode UTF-16BE", codes(new TextDecoder("utf-16be").decode(new Uint8Array([0xd8, 0x3d, 0xde, 0, 0, 0x61, 0xd8]))));
  emit("decode broken UTF-8", codes(utf8.decode(new Uint8Array([0x61, 0xe2, 0x82, 0x62, 0xff, 0xf0, 0x9f, 0x98]))));
  emit("decode fatal", name(() => new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array([0xc3]))));
  emit("decode ArrayBuffer and DataView", utf8.decode(new Uint8Array([0x61, 0x62]).buffer) + utf8.decode(new DataView(new Uint8Array([0x63, 0x64, 0x65]).buffer, 1)));
  emit("decode a string", name(() => utf8.decode("abc")));
  // (windows-1252 is left out: Node 20 decodes it as ISO-8859-1.)
  emit("koi8-r", codes(new TextDecoder("koi8-r").decode(new Uint8Array([0xc1, 0xe1, 0x41]))));
  emit("shift_jis", codes(new TextDecoder("shift_jis").decode(new Uint8Array([0x82, 0xa0, 0x8e, 0x9a, 0x41, 0x82]))));
  emit("euc-kr", codes(new TextDecoder("euc-kr").decode(new Uint8Array([0xb0, 0xa1, 0x41]))));

  // Streaming split at every byte gives what one call gives.
  const samples = {
    "utf-8": encoder.encode("a\u00e9\u20ac\ud83d\ude00z"),
    "utf-16le": new Uint8Array([0x61, 0, 0x3d, 0xd8, 0, 0xde, 0x7a, 0]),
    shift_jis: new Uint8Array([0x82, 0xa0, 0x41, 0x8e, 0x9a]),
    gb18030: new Uint8Array([0x81, 0x30, 0x81, 0x30, 0xc4, 0xe3, 0x61]),
  };
  for (const [label, bytes] of Object.entries(samples)) {
    const whole = new TextDecoder(label).decode(bytes);
    let same = true;
    for (let cut = 0; cut <= bytes.length; ++cut) {
      const d = new TextDecoder(label);
      const split = d.decode(bytes.subarray(0, cut), { stream: true }) + d.decode(bytes.subarray(cut));
      if (split !== whole) same = false;
    }
    emit(`split ${label}`, `${same} ${codes(whole)}`);
  }
  const streaming = new TextDecoder();
  emit("stream first half", JSON.stringify(streaming.decode(new Uint8Array([0xe2, 0x82]), { stream: true })));
  emit("stream end without bytes", codes(streaming.decode()));
  emit("stream reused", streaming.decode(new Uint8Array([0x61])));
  const fatalStream = new TextDecoder("utf-8", { fatal: true });
  fatalStream.decode(new Uint8Array([0xe2]), { stream: true });
  emit("fatal stream end", name(() => fatalStream.decode()));
  emit("after a fatal end", fatalStream.decode(new Uint8Array([0x62])));

  emit("atob", codes(atob(" YW\nJj ZA== ")));
  emit("atob unpadded", atob("YWI"));
  emit("atob high bytes", codes(atob("/w==")));
  for (const bad of ["a", "ab!c", "abcde"]) emit(`atob ${bad}`, name(() => atob(bad)));
  emit("btoa", `${btoa("\u00ff")} ${btoa("")} ${btoa(12)}`);
  emit("btoa outside Latin1", name(() => btoa("\u0100")));

  const chunksOf = async (readable) => {
    const out = [];
    for (const reader = readable.getReader(); ; ) {
      const { done, value } = await reader.read();
      if (done) return out;
      out.push(value);
    }
  };
  const encoderStream = new TextEncoderStream();
  emit("encoder stream", encoderStream.encoding);
  const w = encoderStream.writable.getWriter();
  for (const chunk of ["a\ud83d", "\ude00", "", "b\ud800"]) w.write(chunk);
  w.close();
  chunksOf(encoderStream.readable).then((chunks) => emit("encoder stream chunks", chunks.map(hex).join(" ")));
  const decoderStream = new TextDecoderStream("utf-8");
  emit("decoder stream", `${decoderStream.encoding} ${decoderStream.fatal} ${decoderStream.ignoreBOM}`);
  const dw = decoderStream.writable.getWriter();
  for (const chunk of [[0x61, 0xf0, 0x9f], [0x98], [0x80, 0xe2]]) dw.write(new Uint8Array(chunk));
  dw.close();
  chunksOf(decoderStream.readable).then((chunks) => emit("decoder stream chunks", chunks.map(codes).join(" / ")));
})();
