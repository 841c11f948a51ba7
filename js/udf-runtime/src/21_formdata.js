// `FormData`, and the two forms of a form body: multipart (parsed by the host, written here) and
// application/x-www-form-urlencoded.
import { performAsyncOp, performOp } from "./syscall.js";
import { defineClass, requiredArguments } from "./helpers.js";
import { constructStreamId } from "./06_streams.js";
import { Blob, File } from "./09_file.js";

function prefixOf(method) {
  return `Failed to execute '${method}' on 'FormData'`;
}

// A blob entry is kept as a `File`: a file keeps its name unless one is given, another blob is
// named "blob"; both keep their type. A file name goes with a blob only.
function entryValue(value, fileName, argumentCount, method) {
  if (!(value instanceof Blob)) {
    if (argumentCount > 2) {
      throw new TypeError(`${prefixOf(method)}: parameter 2 is not of type 'Blob'.`);
    }
    return value;
  }
  let name = value instanceof File ? value.name : "blob";
  if (fileName !== undefined) name = String(fileName);
  const options = { type: value.type };
  if (value instanceof File) options.lastModified = value.lastModified;
  return new File([value], name, options);
}

export class FormData {
  #entries = [];

  constructor(form = undefined) {
    if (form !== undefined) {
      throw new TypeError(
        "Failed to construct 'FormData': parameter 1 is not of type 'HTMLFormElement'.",
      );
    }
  }

  append(name, value, fileName = undefined) {
    requiredArguments(arguments.length, 2, prefixOf("append"));
    this.#entries.push([String(name), entryValue(value, fileName, arguments.length, "append")]);
  }

  delete(name) {
    requiredArguments(arguments.length, 1, prefixOf("delete"));
    const key = String(name);
    this.#entries = this.#entries.filter(([n]) => n !== key);
  }

  get(name) {
    requiredArguments(arguments.length, 1, prefixOf("get"));
    const key = String(name);
    const entry = this.#entries.find(([n]) => n === key);
    return entry === undefined ? null : entry[1];
  }

  getAll(name) {
    requiredArguments(arguments.length, 1, prefixOf("getAll"));
    const key = String(name);
    return this.#entries.filter(([n]) => n === key).map(([, v]) => v);
  }

  has(name) {
    requiredArguments(arguments.length, 1, prefixOf("has"));
    const key = String(name);
    return this.#entries.some(([n]) => n === key);
  }

  // The first entry of the name takes the value; later ones of the name go.
  set(name, value, fileName = undefined) {
    requiredArguments(arguments.length, 2, prefixOf("set"));
    const key = String(name);
    const entry = [key, entryValue(value, fileName, arguments.length, "set")];
    const first = this.#entries.findIndex(([n]) => n === key);
    if (first === -1) {
      this.#entries.push(entry);
      return;
    }
    this.#entries = this.#entries.filter(([n], i) => n !== key || i === first);
    this.#entries[first] = entry;
  }

  forEach(callback, thisArg = undefined) {
    requiredArguments(arguments.length, 1, prefixOf("forEach"));
    if (typeof callback !== "function") {
      throw new TypeError(`${prefixOf("forEach")}: parameter 1 is not of type 'Function'.`);
    }
    for (const [name, value] of this.#entries.slice()) {
      callback.call(thisArg, value, name, this);
    }
  }

  *entries() {
    for (const [name, value] of this.#entries.slice()) yield [name, value];
  }

  *keys() {
    for (const [name] of this.#entries.slice()) yield name;
  }

  *values() {
    for (const [, value] of this.#entries.slice()) yield value;
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  get [Symbol.toStringTag]() {
    return "FormData";
  }
}

// The entries of a form body. `body` is the body as a blob.
export async function parseFormData(body, contentType) {
  if (contentType === null || contentType === undefined) {
    throw new TypeError("Missing content type");
  }
  const mimeType = performOp("headers/getMimeType", contentType);
  if (mimeType === null) {
    throw new TypeError("Invalid content type");
  }
  const form = new FormData();
  if (mimeType.essence === "multipart/form-data") {
    if (mimeType.boundary === null) {
      throw new TypeError("Missing boundary parameter in mime type of multipart formdata.");
    }
    const parts = await performAsyncOp(
      "form/parseMultiPart",
      contentType,
      constructStreamId(body.stream()),
    );
    for (const part of parts) {
      if (part.file === null || part.file === undefined) {
        form.append(part.name, part.text);
      } else {
        const { data, contentType: type, fileName } = part.file;
        form.append(part.name, new Blob([data], { type: type ?? "" }), fileName ?? undefined);
      }
    }
    return form;
  }
  if (mimeType.essence === "application/x-www-form-urlencoded") {
    for (const [name, value] of performOp("url/getUrlSearchParamPairs", await body.text())) {
      form.append(name, value);
    }
    return form;
  }
  throw new TypeError("Body cannot be decoded as form data");
}

// CR and LF alone become CR LF.
function normalizeLineBreaks(text) {
  return text.replace(/\r(?!\n)|(?<!\r)\n/g, "\r\n");
}

// A name or file name inside the quotes of a Content-Disposition header.
function escapeQuoted(text) {
  return normalizeLineBreaks(text).replace(/\r/g, "%0D").replace(/\n/g, "%0A").replace(/"/g, "%22");
}

// The form as a multipart/form-data body.
export function formDataToBlob(form) {
  const boundary = (String(Math.random()) + String(Math.random())).replace(".", "").slice(-28);
  const parts = [];
  for (const [name, value] of form) {
    const disposition =
      `--${boundary}\r\nContent-Disposition: form-data; name="${escapeQuoted(name)}"`;
    if (value instanceof Blob) {
      const fileName = value instanceof File ? value.name : "blob";
      parts.push(
        `${disposition}; filename="${escapeQuoted(fileName)}"\r\n` +
          `Content-Type: ${value.type || "application/octet-stream"}\r\n\r\n`,
        value,
        "\r\n",
      );
    } else {
      parts.push(`${disposition}\r\n\r\n${normalizeLineBreaks(String(value))}\r\n`);
    }
  }
  parts.push(`--${boundary}--`);
  return new Blob(parts, { type: `multipart/form-data; boundary=${boundary}` });
}

export function setupFormData(global) {
  defineClass(global, "FormData", FormData);
}
