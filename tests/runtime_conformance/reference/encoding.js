// The decoders on every label, every byte of the single-byte encodings, and valid text of the
// multibyte ones (no input starts with a byte-order mark).
(() => {
  const show = (f) => {
    try {
      return f();
    } catch (e) {
      return e.constructor.name;
    }
  };
  const codes = (text) => Array.from(text, (c) => c.codePointAt(0).toString(16)).join(" ");
  for (const label of Object.keys(encodingLabels).sort()) {
    emit(`label ${label}`, show(() => new TextDecoder(` ${label.toUpperCase()}\n`).encoding));
  }
  const names = [...new Set(Object.values(encodingLabels))].map((n) => n.toLowerCase()).sort();
  const singleByte = names.filter((n) => n === "ibm866" || n.startsWith("iso-8859") || n.startsWith("koi8") || n.startsWith("windows-") || n === "macintosh" || n === "x-mac-cyrillic");
  const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i);
  for (const name of singleByte) {
    emit(`all bytes of ${name}`, show(() => codes(new TextDecoder(name).decode(allBytes))));
  }
  // Valid text of each multibyte encoding (broken input is compared with Node.js in the
  // decoder's own tests: the reference's error handling is not the standard's).
  const samples = {
    "utf-8": [0x61, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80],
    "utf-16le": [0x61, 0x00, 0x3d, 0xd8, 0x00, 0xde, 0xac, 0x20],
    "utf-16be": [0x00, 0x61, 0xd8, 0x3d, 0xde, 0x00, 0x20, 0xac],
    gbk: [0xc4, 0xe3, 0xba, 0xc3, 0x41],
    gb18030: [0x81, 0x30, 0x81, 0x30, 0xc4, 0xe3, 0x95, 0x32, 0x82, 0x36],
    big5: [0xa4, 0x40, 0xa4, 0x42, 0x41],
    "euc-jp": [0xa4, 0xa2, 0xbb, 0xfa, 0x8e, 0xb1, 0x41],
    shift_jis: [0x82, 0xa0, 0x8e, 0x9a, 0xb1, 0x41],
    "euc-kr": [0xb0, 0xa1, 0xc7, 0xd1, 0x41],
  };
  for (const [name, bytes] of Object.entries(samples)) {
    emit(`text in ${name}`, show(() => codes(new TextDecoder(name).decode(new Uint8Array(bytes)))));
  }
})();
