import type { PlatformRecord } from "./api/api";
import type { Transport } from "./bridge";

declare global {
  interface Window {
    // Defined, frozen, by the native side before any page script runs.
    readonly __NORAL__?: PlatformRecord;
    // Set by the test host's shim when the page is served over HTTP instead of the window.
    readonly __NORAL_TRANSPORT__?: Transport;
    // Called by the native side (or the shim) for every event it sends to the page.
    __NORAL_EVENT__?: (event: string, payload: unknown) => void;
  }

}

export {};
