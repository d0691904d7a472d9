// A fetch that runs some time after the last of a burst of events, and answers only when it is
// the newest one asked: a late answer never overwrites a newer one.

export class Refetcher<T> {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private generation = 0;

  constructor(
    private readonly fetch: () => Promise<T>,
    private readonly take: (value: T) => void,
    private readonly failed: (failure: unknown) => void,
  ) {}

  // Fetches after `ms` of quiet; a newer call moves the time on.
  later(ms: number): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.now();
    }, ms);
  }

  // Fetches unless one is already waiting to run.
  atMostLater(ms: number): void {
    if (this.timer === undefined) this.later(ms);
  }

  get waiting(): boolean {
    return this.timer !== undefined;
  }

  cancel(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  async now(): Promise<void> {
    const generation = ++this.generation;
    try {
      const value = await this.fetch();
      if (generation === this.generation) this.take(value);
    } catch (failure) {
      if (generation === this.generation) this.failed(failure);
    }
  }

  // Whatever is still on its way is dropped.
  stop(): void {
    this.cancel();
    this.generation += 1;
  }
}
