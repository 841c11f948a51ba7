// A minimal ZIP writer for test archives (stored entries only). It writes names exactly as
// given, so a test can build the archives a careful writer would never produce: "../x", "/x",
// link entries.
import { createHash } from "node:crypto";
import { crc32 } from "node:zlib";

const S_IFREG = 0o100000;
const S_IFDIR = 0o040000;
const S_IFLNK = 0o120000;

// entries: [{ name, data (string or Buffer), link (target text, makes a link entry), mode }]
export function makeZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const entry of entries) {
    const name = Buffer.from(entry.name, "utf8");
    const data = Buffer.from(entry.link ?? entry.data ?? "");
    const type = entry.link !== undefined ? S_IFLNK : entry.name.endsWith("/") ? S_IFDIR : S_IFREG;
    const mode = type | (entry.mode ?? 0o644);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0, 8);
    local.writeUInt32LE(0, 10);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(name.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt32LE(0, 12);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE((mode << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, data);
    centrals.push(central, name);
    offset += local.length + name.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// The digest form the server sends: SHA-256 in URL-safe Base64 without padding.
export function sha256(buffer) {
  return createHash("sha256").update(buffer).digest("base64url");
}

// A source package archive with the given module files ({ path: text }) and metadata.
export function sourceZip(modules, metadata = undefined) {
  const paths = Object.keys(modules);
  const meta = metadata ?? {
    modulePaths: paths,
    moduleEnvironments: paths.map((p) => [p, p.startsWith("actions/") ? "node" : "isolate"]),
    externalDepsStorageKey: null,
  };
  return makeZip([
    { name: "metadata.json", data: JSON.stringify(meta) },
    ...paths.map((p) => ({ name: `modules/${p}`, data: modules[p] })),
  ]);
}

// The request's package descriptor: the source package's own descriptor repeated at the top, and
// its dependency package (or null).
export function packageDescriptor(bundled, external = null) {
  const { uri, key, sha256: digest } = bundled;
  return { uri, key, sha256: digest, bundled_source: bundled, external_deps: external };
}
