// The push socket: one connection to "/ws" on the page's own host, reopened with a growing
// wait when it closes without the page closing it.

export interface PushRecord {
  action: string;
  data?: unknown;
}

export const FIRST_WAIT_MS = 5000;
export const LONGEST_WAIT_MS = 60000;
export const MAX_ATTEMPTS = 10;

// The wait before reconnect attempt n (1-based), or null when no attempt n is made.
export function reconnectDelay(attempt: number): number | null {
  if (attempt < 1 || attempt > MAX_ATTEMPTS) return null;
  return Math.min(FIRST_WAIT_MS * 2 ** (attempt - 1), LONGEST_WAIT_MS);
}

export function socketURL(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === "https:" ? "wss:" : "ws:"}//${loc.host}/ws`;
}

// One text frame may carry several records, one per line; lines that are not a record with
// an "action" are skipped.
export function parseFrame(text: string): PushRecord[] {
  const out: PushRecord[] = [];
  for (const line of text.split("\n")) {
    if (line.trim() === "") continue;
    try {
      const rec = JSON.parse(line);
      if (rec && typeof rec === "object" && typeof rec.action === "string") out.push(rec);
    } catch {
      // A broken line does not spoil the others.
    }
  }
  return out;
}

export interface SocketDeps {
  url: string;
  open: (url: string) => WebSocket;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  onRecord: (rec: PushRecord) => void;
}

export class PushSocket {
  private ws: WebSocket | null = null;
  private attempts = 0;
  private timer: unknown = null;
  private stopped = false;

  constructor(private readonly deps: SocketDeps) {}

  start(): void {
    this.stopped = false;
    this.connect();
  }

  // Closing by the page: no reconnect follows.
  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    ws?.close();
  }

  private connect(): void {
    const ws = this.deps.open(this.deps.url);
    this.ws = ws;
    ws.onopen = () => {
      this.attempts = 0;
    };
    ws.onmessage = (ev: MessageEvent) => {
      if (typeof ev.data !== "string") return;
      for (const rec of parseFrame(ev.data)) this.deps.onRecord(rec);
    };
    ws.onclose = () => {
      if (this.ws !== ws || this.stopped) return;
      this.ws = null;
      this.attempts += 1;
      const wait = reconnectDelay(this.attempts);
      if (wait === null) return;
      this.timer = this.deps.setTimer(() => {
        this.timer = null;
        if (!this.stopped) this.connect();
      }, wait);
    };
  }
}
