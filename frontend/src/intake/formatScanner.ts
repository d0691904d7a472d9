// Finds the value of the top-level "format" key of a JSON text without parsing the whole
// document; it is fed in pieces and keeps its state between them.

const LONGEST = 256;

// none: not ours; undecided: the text ended before the answer.
export type Format = string | null | undefined;
type Answer = { done: true; value: string | null } | { done: false };

// Finds the top-level "format" value of a JSON text fed in pieces.
export class FormatScanner {
  private depth = 0;
  private inString = false;
  private escape = false;
  private collecting: string[] | null = null;
  private overlong = false;
  // Where the scanner stands at depth 1: waiting for a key, reading one, after it, or in a value.
  private phase: "key" | "inKey" | "afterKey" | "colon" | "value" | "formatValue" | "skip" = "key";
  private lastKey: string | null = null;
  private started = false;
  private result: Answer = { done: false };

  get answer(): Format {
    return this.result.done ? this.result.value : undefined;
  }

  private finish(value: string | null): void {
    this.result = { done: true, value };
  }

  feed(text: string): Format {
    const n = text.length;
    let i = 0;
    while (i < n && !this.result.done) {
      if (this.inString && !this.collecting) {
        // A string that is skipped: only its end matters, the first quote after an even run
        // of backslashes.
        if (this.escape) {
          this.escape = false;
          i += 1;
          continue;
        }
        for (;;) {
          const quote = text.indexOf('"', i);
          const end = quote < 0 ? n : quote;
          let run = 0;
          for (let k = end - 1; k >= i && text.charCodeAt(k) === 92; k--) run++;
          if (quote < 0) {
            this.escape = run % 2 === 1;
            i = n;
            break;
          }
          i = quote + 1;
          if (run % 2 === 0) {
            this.inString = false;
            break;
          }
        }
        continue;
      }
      if (!this.inString && this.started && (this.depth > 1 || this.phase === "skip")) {
        // A value that is skipped: only nesting, strings and the next top-level comma matter.
        let depth = this.depth;
        for (; i < n; i++) {
          const c = text.charCodeAt(i);
          if (c === 34) {
            // Skip the string here when it ends in this piece; else leave it to the
            // string state above.
            let from = i + 1;
            let closed = -1;
            for (;;) {
              const quote = text.indexOf('"', from);
              if (quote < 0) break;
              let run = 0;
              for (let k = quote - 1; k >= from && text.charCodeAt(k) === 92; k--) run++;
              from = quote + 1;
              if (run % 2 === 0) {
                closed = quote;
                break;
              }
            }
            if (closed < 0) {
              this.inString = true;
              i++;
              break;
            }
            i = closed;
            continue;
          }
          if (c === 123 || c === 91) depth++;
          else if (c === 125 || c === 93) {
            depth--;
            if (depth === 0) {
              this.finish(null);
              break;
            }
          } else if (c === 44 && depth === 1) {
            this.phase = "key";
            i++;
            break;
          }
        }
        this.depth = depth;
        continue;
      }
      this.step(text[i]!);
      i += 1;
    }
    return this.answer;
  }

  private decode(raw: string): string | null {
    try {
      const value: unknown = JSON.parse(`"${raw}"`);
      return typeof value === "string" ? value : null;
    } catch {
      return null;
    }
  }

  private step(c: string): void {
    if (!this.started) {
      if (c === " " || c === "\t" || c === "\n" || c === "\r" || c === "\ufeff") return;
      this.started = true;
      if (c === "[") return this.finish(null);
      if (c !== "{") return this.finish(null);
      this.depth = 1;
      this.phase = "key";
      return;
    }
    if (this.inString) {
      if (this.collecting) {
        if (this.escape) {
          this.escape = false;
          this.push(c);
          return;
        }
        if (c === "\\") {
          this.escape = true;
          this.push(c);
          return;
        }
        if (c === '"') {
          this.inString = false;
          return this.endCollected();
        }
        this.push(c);
        return;
      }
      if (this.escape) this.escape = false;
      else if (c === "\\") this.escape = true;
      else if (c === '"') this.inString = false;
      return;
    }
    const blank = c === " " || c === "\t" || c === "\n" || c === "\r";
    if (this.depth === 1) {
      switch (this.phase) {
        case "key":
          if (blank) return;
          if (c === '"') {
            this.inString = true;
            this.collecting = [];
            this.overlong = false;
            this.phase = "inKey";
            return;
          }
          if (c === "}") return this.finish(null);
          // Not a key where one must stand: not a document of ours.
          return this.finish(null);
        case "afterKey":
          if (blank) return;
          if (c !== ":") return this.finish(null);
          this.phase = this.lastKey === "format" ? "formatValue" : "value";
          return;
        case "formatValue":
          if (blank) return;
          if (c !== '"') return this.finish(null);
          this.inString = true;
          this.collecting = [];
          this.overlong = false;
          return;
        case "value":
          if (blank) return;
          this.phase = "skip";
          return this.skipChar(c);
        case "skip":
          return this.skipChar(c);
        default:
          return;
      }
    }
    // Deeper than the top object: only nesting and strings matter.
    this.skipChar(c);
  }

  private skipChar(c: string): void {
    if (c === '"') {
      this.inString = true;
      return;
    }
    if (c === "{" || c === "[") {
      this.depth++;
      return;
    }
    if (c === "}" || c === "]") {
      this.depth--;
      if (this.depth === 0) return this.finish(null);
      return;
    }
    if (c === "," && this.depth === 1) this.phase = "key";
  }

  private push(c: string): void {
    if (!this.collecting) return;
    if (this.collecting.length >= LONGEST * 6) {
      this.overlong = true;
      return;
    }
    this.collecting.push(c);
  }

  private endCollected(): void {
    const raw = this.collecting!.join("");
    this.collecting = null;
    const decoded = this.overlong ? null : this.decode(raw);
    if (this.phase === "inKey") {
      if (decoded === null && !this.overlong) return this.finish(null);
      this.lastKey = decoded !== null && decoded.length <= LONGEST ? decoded : null;
      this.phase = "afterKey";
      return;
    }
    // The format value.
    if (decoded === null || decoded.length > LONGEST) return this.finish(null);
    this.finish(decoded);
  }
}
