import { describe, expect, it, vi } from "vitest";
import { PushSocket, parseFrame, reconnectDelay, socketURL } from "./socket";

class FakeSocket {
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  close() {
    this.closed = true;
    this.onclose?.();
  }
}

function harness() {
  const sockets: FakeSocket[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const records: unknown[] = [];
  const ps = new PushSocket({
    url: "ws://h/ws",
    open: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s as unknown as WebSocket;
    },
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: vi.fn(),
    onRecord: (r) => records.push(r),
  });
  // Drops the current connection from the server side and runs the timer it schedules.
  const drop = () => {
    sockets[sockets.length - 1].onclose?.();
    const t = timers[timers.length - 1];
    return t;
  };
  return { ps, sockets, timers, records, drop };
}

describe("reconnect schedule", () => {
  it("waits 5 s, doubles up to 60 s and gives up after 10 attempts", () => {
    const waits = Array.from({ length: 12 }, (_, i) => reconnectDelay(i + 1));
    expect(waits).toEqual([5000, 10000, 20000, 40000, 60000, 60000, 60000, 60000, 60000, 60000, null, null]);
  });

  it("makes exactly ten attempts while every connection fails", () => {
    const h = harness();
    h.ps.start();
    for (let i = 0; i < 15; i++) {
      const before = h.timers.length;
      h.sockets[h.sockets.length - 1].onclose?.();
      if (h.timers.length === before) break;
      h.timers[h.timers.length - 1].fn();
    }
    expect(h.timers.map((t) => t.ms)).toEqual([5000, 10000, 20000, 40000, 60000, 60000, 60000, 60000, 60000, 60000]);
    expect(h.sockets).toHaveLength(11);
  });

  it("starts from 5 s again after a connection opened", () => {
    const h = harness();
    h.ps.start();
    h.drop().fn();
    h.drop().fn();
    expect(h.timers.map((t) => t.ms)).toEqual([5000, 10000]);
    h.sockets[h.sockets.length - 1].onopen?.();
    expect(h.drop().ms).toBe(5000);
  });

  it("does not reconnect when the page closed the socket", () => {
    const h = harness();
    h.ps.start();
    h.ps.stop();
    expect(h.sockets[0].closed).toBe(true);
    expect(h.timers).toHaveLength(0);
  });
});

describe("frames", () => {
  it("hands out every record of a multi-line frame and skips blank or broken lines", () => {
    const h = harness();
    h.ps.start();
    h.sockets[0].onmessage?.({
      data: '{"action":"sync"}\n\n{"action":"updateStatus","data":{"status":"downloading"}}\nnot json\n{"data":1}\n',
    });
    expect(h.records).toEqual([
      { action: "sync" },
      { action: "updateStatus", data: { status: "downloading" } },
    ]);
  });

  it("parses a frame without a trailing line feed", () => {
    expect(parseFrame('{"action":"logout"}')).toEqual([{ action: "logout" }]);
  });

  it.each([
    ["http:", "hub.local:3001", "ws://hub.local:3001/ws"],
    ["https:", "hub.local", "wss://hub.local/ws"],
  ])("uses the page's scheme %s and host", (protocol, host, want) => {
    expect(socketURL({ protocol, host })).toBe(want);
  });
});
