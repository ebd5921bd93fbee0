// Splits text that arrives in pieces into lines, handing back each complete non-empty line
// as soon as its line feed arrives; a final line without a line feed comes out of flush().
export class LineSplitter {
  private rest = "";

  push(chunk: string): string[] {
    const parts = (this.rest + chunk).split("\n");
    this.rest = parts.pop() ?? "";
    return parts.map(stripCR).filter((l) => l.trim() !== "");
  }

  flush(): string[] {
    const last = stripCR(this.rest);
    this.rest = "";
    return last.trim() === "" ? [] : [last];
  }
}

function stripCR(line: string): string {
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

// Reads a streamed body and calls onRecord with each line parsed as JSON as it arrives.
// A line that is not JSON is skipped and reading goes on. Aborting the signal, when given,
// cancels the body and ends the reading without handing on any more records.
export async function readJSONLines(
  body: ReadableStream<Uint8Array>,
  onRecord: (record: unknown) => void,
  signal?: AbortSignal,
): Promise<void> {
  const reader = body.getReader();
  if (signal?.aborted) {
    await reader.cancel();
    return;
  }
  const stop = () => void reader.cancel().catch(() => {});
  signal?.addEventListener("abort", stop, { once: true });
  const decoder = new TextDecoder();
  const splitter = new LineSplitter();
  const emit = (lines: string[]) => {
    for (const line of lines) {
      if (signal?.aborted) return;
      let value: unknown;
      try {
        value = JSON.parse(line);
      } catch {
        continue;
      }
      onRecord(value);
    }
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done || signal?.aborted) break;
      emit(splitter.push(decoder.decode(value, { stream: true })));
    }
  } finally {
    signal?.removeEventListener("abort", stop);
  }
  if (signal?.aborted) return;
  emit(splitter.push(decoder.decode()));
  emit(splitter.flush());
}
