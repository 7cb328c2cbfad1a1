// A release server for the update tests: HTTPS on loopback with a test CA
// made for the run, and a minisign key pair made for the run (never a
// built-in key). It serves what the test puts under a path: the manifest in
// the updater's format, packages and their signatures, a 404, or a download
// held until the test lets it go. The program under test trusts it through
// SSL_CERT_FILE and finds it and the key through its --test-commands
// overrides.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

// Where every release manifest lives on the update server.
export const MANIFEST_PATH = "/orvu/orvu-k8s-updates/releases/download/latest/latest.json";

export class ReleaseKeys {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), "orvu-release-"));
    const run = (cmd, args) => execFileSync(cmd, args, { cwd: this.dir, stdio: ["ignore", "ignore", "pipe"] });
    run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=orvu-test-ca", "-days", "2"]);
    run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=release"]);
    writeFileSync(join(this.dir, "ext"), "subjectAltName=IP:127.0.0.1\n");
    run("openssl", ["x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.crt", "-days", "2", "-extfile", "ext"]);
    run("minisign", ["-G", "-W", "-p", "test.pub", "-s", "test.key"]);
    this.caFile = join(this.dir, "ca.crt");
    // The configuration holds the public key file as base64 text.
    this.pubkey = readFileSync(join(this.dir, "test.pub")).toString("base64");
    this.n = 0;
  }

  // The base64 text of the .minisig file of `bytes`, signed with the test key.
  sign(bytes) {
    const file = join(this.dir, `blob${this.n++}`);
    writeFileSync(file, bytes);
    execFileSync("minisign", ["-S", "-s", join(this.dir, "test.key"), "-m", file, "-t", "orvu test release"], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    return readFileSync(file + ".minisig").toString("base64");
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export class ReleaseServer {
  constructor(keys) {
    this.routes = new Map();
    this.hits = new Map();
    this.server = createServer(
      { cert: readFileSync(join(keys.dir, "srv.crt")), key: readFileSync(join(keys.dir, "srv.key")) },
      (req, res) => {
        const path = req.url ?? "";
        this.hits.set(path, (this.hits.get(path) ?? 0) + 1);
        const r = this.routes.get(path) ?? { status: 404, body: "Not Found" };
        const send = () => {
          res.writeHead(r.status, { "Content-Length": Buffer.byteLength(r.body) });
          res.end(r.body);
        };
        if (r.held) r.held.then(send);
        else send();
      },
    );
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `https://127.0.0.1:${this.server.address().port}`;
    this.endpoint = this.origin + MANIFEST_PATH;
    return this;
  }

  // `route`: { status, body }.
  put(path, route) {
    this.routes.set(path, { status: 200, ...route });
  }

  // Holds the answers of `path` until the returned function is called: a
  // download stays in progress for as long as the test looks at it, however
  // slow the machine.
  hold(path) {
    let release;
    const held = new Promise((resolve) => (release = resolve));
    this.routes.set(path, { status: 200, body: "", ...this.routes.get(path), held });
    return release;
  }

  // The manifest offering `version` with this platform's package at `packagePath`.
  offer(version, notes, packagePath, signature) {
    const manifest = {
      version,
      notes,
      pub_date: "2026-09-20T10:00:00Z",
      platforms: { "linux-x86_64": { url: this.origin + packagePath, signature } },
    };
    this.put(MANIFEST_PATH, { body: JSON.stringify(manifest) });
  }

  manifestHits() {
    return this.hits.get(MANIFEST_PATH) ?? 0;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
