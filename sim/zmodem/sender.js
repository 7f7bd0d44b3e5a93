#!/usr/bin/env node
// ZMODEM sending peer for tests: zmodem.js on a serial line.
//
//   node sender.js --fd N [--log FILE] [--resume] [--cancel-after BYTES]
//                  [--pause MS] --file PATH [--as NAME] [--mode OCTAL] [--file PATH ...]
//
// The line is handed over as a descriptor (tests pass a pseudo-terminal
// master as 3: Node puts the terminal settings of its standard descriptors
// back when it exits). The session starts when the receiver's ZRINIT
// arrives. Each --file is offered under its own base name, or under NAME
// exactly as given (--as), with the file's mode or OCTAL (--mode); --resume
// asks the receiver to continue files it already holds. --cancel-after
// cancels the session once that many bytes of a file went out. --pause
// waits MS before each offer after the first and before ending the session,
// as a sender slow to be scheduled does.
// --log writes one JSON object per line: "zrinit" with the receiver's flags,
// "offer" with the outcome (offset, or skipped), "sent" per file sent whole
// and "end". Exit status: 0 after a complete session, 3 after cancelling,
// 2 on a protocol error or when the receiver cancelled.
"use strict";

const fs = require("fs");
const path = require("path");
const tty = require("tty");
const Zmodem = require("zmodem.js");
const { writer, recorder } = require("./line");

const CHUNK = 8192;

function parseArgs(argv) {
    const opts = { fd: -1, log: null, resume: false, cancelAfter: -1, pause: 0, files: [] };
    const last = (flag) => {
        if (!opts.files.length) throw new Error(flag + " must follow --file");
        return opts.files[opts.files.length - 1];
    };
    for (let i = 0; i < argv.length; i++) {
        switch (argv[i]) {
        case "--fd": opts.fd = Number(argv[++i]); break;
        case "--log": opts.log = argv[++i]; break;
        case "--resume": opts.resume = true; break;
        case "--cancel-after": opts.cancelAfter = Number(argv[++i]); break;
        case "--pause": opts.pause = Number(argv[++i]); break;
        case "--file": opts.files.push({ path: argv[++i], name: null, mode: null }); break;
        case "--as": last("--as").name = argv[++i]; break;
        case "--mode": last("--mode").mode = parseInt(argv[++i], 8); break;
        default: throw new Error("unknown argument " + argv[i]);
        }
    }
    if (opts.fd < 0) throw new Error("--fd N is required");
    if (!opts.files.length) throw new Error("--file PATH is required");
    return opts;
}

const opts = parseArgs(process.argv.slice(2));

const record = recorder(opts.log);


// Every ZRINIT the receiver sends, with its flags byte.
const consumeZRINIT = Zmodem.Session.Send.prototype._consume_ZRINIT;
Zmodem.Session.Send.prototype._consume_ZRINIT = function (hdr) {
    record({ event: "zrinit", flags: hdr._bytes4[3] });
    return consumeZRINIT.call(this, hdr);
};

let input;
let finished = false;
let cancelling = false;
function finish(code, why) {
    if (finished) return;
    finished = true;
    record({ event: "end", status: code, why: why || null });
    if (input) input.destroy();
    setImmediate(() => process.exit(code));
}

// ZFILE headers carry ZCRESUM (conversion 3) with --resume.
function askResume(session) {
    const create = session._create_header_bytes;
    session._create_header_bytes = function (args) {
        if (args[0] !== "ZFILE") return create.call(this, args);
        const hdr = Zmodem.Header.build("ZFILE");
        hdr._bytes4 = [0, 0, 0, 3];
        return [hdr[this._get_header_formatter("ZFILE")](this._zencoder), hdr];
    };
}

async function sendFile(session, file) {
    const data = fs.readFileSync(file.path);
    const st = fs.statSync(file.path);
    const name = file.name !== null ? file.name : path.basename(file.path);
    const transfer = await session.send_offer({
        name,
        size: data.length,
        mtime: new Date(Math.floor(st.mtimeMs / 1000) * 1000),
        mode: file.mode !== null ? file.mode : (st.mode & 0o7777),
    });
    if (!transfer) {
        record({ event: "offer", name, skipped: true });
        return;
    }
    let offset = transfer.get_offset();
    // zmodem.js numbers its ZDATA headers from the session's own count,
    // which does not follow the receiver's starting position by itself.
    session._file_offset = offset;
    record({ event: "offer", name, skipped: false, offset });
    while (offset + CHUNK < data.length) {
        if (opts.cancelAfter >= 0 && offset >= opts.cancelAfter) {
            cancelling = true;
            session.abort();
            finish(3, "cancelled");
            throw new Error("cancelled");
        }
        await transfer.send(data.subarray(offset, offset + CHUNK));
        offset += CHUNK;
    }
    await transfer.end(data.subarray(offset));
    record({ event: "sent", name, bytes: data.length });
}

const pause = () => new Promise((resolve) => setTimeout(resolve, opts.pause));

async function run(session) {
    for (const [i, file] of opts.files.entries()) {
        if (i > 0) await pause();
        await sendFile(session, file);
    }
    await pause();
    await session.close();
    finish(0);
}

const sentry = new Zmodem.Sentry({
    to_terminal: () => {},
    sender: writer(opts.fd),
    on_retract: () => {},
    on_detect: (detection) => {
        const session = detection.confirm();
        if (session.type !== "send") {
            session.abort();
            finish(2, "peer is not a receiver");
            return;
        }
        if (opts.resume) askResume(session);
        // A repeated ZRINIT that crossed our ZSINIT on the line is no answer
        // to it: zmodem.js would stop the session, a receiver expects it.
        const consumeHeader = session._consume_header;
        session._consume_header = function (hdr) {
            const waiting = this._next_header_handler;
            if (hdr.NAME === "ZRINIT" && waiting && !waiting.ZRINIT) return;
            return consumeHeader.call(this, hdr);
        };
        session.on("session_end", () => { if (session.aborted() && !cancelling) finish(2, "aborted"); });
        run(session).catch((e) => finish(finished ? 3 : 2, String(e && e.message || e)));
    },
});

input = tty.isatty(opts.fd) ? new tty.ReadStream(opts.fd) : fs.createReadStream(null, { fd: opts.fd });
// zmodem.js starts a session only on input holding exactly one header, but
// a receiver repeats its ZRINIT every second until a sender answers: when
// Node started late, only the last one counts.
const HEX_START = Buffer.from("**\x18B", "latin1");
input.on("data", (chunk) => {
    if (!sentry.get_confirmed_session()) {
        const at = chunk.lastIndexOf(HEX_START);
        if (at > 0) chunk = chunk.subarray(at);
    }
    try {
        sentry.consume(chunk);
    } catch (e) {
        // A receiver's cancel sequence ends up here.
        record({ event: "error", message: String(e && e.message || e) });
        finish(2, "receiver cancelled");
    }
});
input.on("error", (e) => {
    record({ event: "error", message: String(e.message) });
    finish(2, "line error");
});
