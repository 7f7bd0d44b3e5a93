// Shared by the peers: blocking writes of whole buffers to a non-blocking
// line, and the JSON-lines event log.
"use strict";

const fs = require("fs");

const pause = new Int32Array(new SharedArrayBuffer(4));

// A function writing all octets to fd, waiting while the line is full.
function writer(fd) {
    return (octets) => {
        const buf = Buffer.from(octets);
        let off = 0;
        while (off < buf.length) {
            try {
                off += fs.writeSync(fd, buf, off, buf.length - off);
            } catch (e) {
                if (e.code !== "EAGAIN") throw e;
                Atomics.wait(pause, 0, 0, 2);
            }
        }
    };
}

// A function appending one JSON object per line to path (none: dropped).
function recorder(path) {
    return (obj) => {
        if (path) fs.appendFileSync(path, JSON.stringify(obj) + "\n");
    };
}

module.exports = { writer, recorder };
