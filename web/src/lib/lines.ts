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
// A line that is not JSON is skipped and reading goes on.
export async function readJSONLines(
  body: ReadableStream<Uint8Array>,
  onRecord: (record: unknown) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const splitter = new LineSplitter();
  const emit = (lines: string[]) => {
    for (const line of lines) {
      let value: unknown;
      try {
        value = JSON.parse(line);
      } catch {
        continue;
      }
      onRecord(value);
    }
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    emit(splitter.push(decoder.decode(value, { stream: true })));
  }
  emit(splitter.push(decoder.decode()));
  emit(splitter.flush());
}
