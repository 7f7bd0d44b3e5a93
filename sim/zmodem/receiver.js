#!/usr/bin/env node
// ZMODEM receiving peer for tests: zmodem.js on a serial line.
//
//   node receiver.js --out DIR [--line PATH | --fd N] [--log FILE] [--crc16]
//                    [--cancel-after BYTES] [--skip]
//
// Without --line or --fd it talks over its standard input and output. Tests
// hand over a pseudo-terminal master as --fd 3: Node puts the terminal
// settings of its standard descriptors back when it exits, which would
// overwrite the sender's line settings through the master. Received files land in DIR under
// the last component of their offered name. --log writes one JSON object per
// line: "terminal" for bytes seen outside a session, "offer" for each file
// header, "file" for each file received whole and "end" with the count of
// CRC-16 and CRC-32 data subpackets. Exit status: 0 after a complete session,
// 3 after cancelling, 2 on a protocol error.
"use strict";

const fs = require("fs");
const path = require("path");
const tty = require("tty");
const { execFileSync } = require("child_process");
const Zmodem = require("zmodem.js");
const { writer, recorder } = require("./line");

function parseArgs(argv) {
    const opts = { out: null, line: null, fd: -1, log: null, crc16: false, cancelAfter: -1, skip: false };
    for (let i = 0; i < argv.length; i++) {
        switch (argv[i]) {
        case "--out": opts.out = argv[++i]; break;
        case "--line": opts.line = argv[++i]; break;
        case "--fd": opts.fd = Number(argv[++i]); break;
        case "--log": opts.log = argv[++i]; break;
        case "--crc16": opts.crc16 = true; break;
        case "--cancel-after": opts.cancelAfter = Number(argv[++i]); break;
        case "--skip": opts.skip = true; break;
        default: throw new Error("unknown argument " + argv[i]);
        }
    }
    if (!opts.out) throw new Error("--out DIR is required");
    return opts;
}

const opts = parseArgs(process.argv.slice(2));

const record = recorder(opts.log);

let fd = 0;
let outFd = 1;
if (opts.fd >= 0) {
    fd = outFd = opts.fd;
} else if (opts.line) {
    execFileSync("stty", ["-F", opts.line, "raw", "-echo"]);
    fd = outFd = fs.openSync(opts.line, fs.constants.O_RDWR | fs.constants.O_NOCTTY | fs.constants.O_NONBLOCK);
}

// Count the data subpackets by CRC width.
const counts = { crc16: 0, crc32: 0 };
for (const [fn, key] of [["parse16", "crc16"], ["parse32", "crc32"]]) {
    const orig = Zmodem.Subpacket[fn];
    Zmodem.Subpacket[fn] = function (octets) {
        const pkt = orig.call(this, octets);
        if (pkt) counts[key]++;
        return pkt;
    };
}

let exitCode = 2;
let input;

let finished = false;
function finish(code) {
    if (finished) return;
    finished = true;
    exitCode = code;
    record({ event: "end", crc16: counts.crc16, crc32: counts.crc32, status: code });
    if (input) input.destroy();
    setImmediate(() => process.exit(code));
}

function receiveFile(session, offer) {
    const details = offer.get_details();
    record({ event: "offer", name: details.name, size: details.size,
             mtime: details.mtime ? Math.round(details.mtime.getTime() / 1000) : null,
             mode: details.mode, files_remaining: details.files_remaining,
             bytes_remaining: details.bytes_remaining });
    if (opts.skip) {
        offer.skip();
        return;
    }
    const target = path.join(opts.out, path.basename(details.name));
    const out = fs.openSync(target, "w");
    let received = 0;
    offer.accept({
        on_input: (payload) => {
            fs.writeSync(out, Buffer.from(payload));
            received += payload.length;
            if (opts.cancelAfter >= 0 && received >= opts.cancelAfter) {
                fs.closeSync(out);
                session.abort();
                finish(3);
            }
        },
    }).then(() => {
        fs.closeSync(out);
        record({ event: "file", name: details.name, bytes: received });
    });
}

const sentry = new Zmodem.Sentry({
    to_terminal: (octets) => {
        if (octets.length) record({ event: "terminal", text: Buffer.from(octets).toString("latin1") });
    },
    sender: writer(outFd),
    on_retract: () => {},
    on_detect: (detection) => {
        const session = detection.confirm();
        if (session.type !== "receive") {
            session.abort();
            finish(2);
            return;
        }
        if (opts.crc16) {
            // Advertise no 32-bit CRC, so the sender falls back to CRC-16.
            session._send_ZRINIT = function () { this._send_header("ZRINIT", ["CANFDX", "CANOVIO"]); };
        }
        session.on("offer", (offer) => receiveFile(session, offer));
        // The sender's closing "OO" may be lost when it flushes its line right
        // after writing it; the session is over once ZFIN was answered.
        const consumeZFIN = session._consume_ZFIN;
        session._consume_ZFIN = function () {
            consumeZFIN.call(this);
            setTimeout(() => finish(0), 1000);
        };
        session.on("session_end", () => { if (!session.aborted()) finish(0); });
        session.start();
    },
});

input = tty.isatty(fd) ? new tty.ReadStream(fd) : fs.createReadStream(null, { fd });
input.on("data", (chunk) => {
    try {
        sentry.consume(chunk);
    } catch (e) {
        record({ event: "error", message: String(e && e.message || e) });
        finish(exitCode === 3 ? 3 : 2);
    }
});
input.on("error", (e) => {
    record({ event: "error", message: String(e.message) });
    finish(2);
});
