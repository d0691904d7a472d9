import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initTranslations } from "../i18n/i18n";
import { useResendCountdown } from "./AccountDialogs";
import { countdownText, deletionErrorText, signInErrorText } from "./accountRules";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
initTranslations();

let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.useRealTimers();
});

let start: () => void = () => {};
function Countdown() {
  const countdown = useResendCountdown();
  start = countdown.start;
  return <span>{countdown.left > 0 ? countdownText(countdown.left) : "again"}</span>;
}

describe("the resend countdown", () => {
  it("counts from 0:59 down to 0:01 once a second, then offers to send again", () => {
    act(() => root.render(<Countdown />));
    expect(host.textContent).toBe("again");
    act(() => start());
    const seen = [host.textContent];
    for (let second = 0; second < 60; second++) {
      act(() => vi.advanceTimersByTime(1000));
      seen.push(host.textContent);
    }
    expect(seen.slice(0, 59)).toEqual(Array.from({ length: 59 }, (_, index) => countdownText(59 - index)));
    expect(seen[0]).toBe("0:59");
    expect(seen[58]).toBe("0:01");
    expect(seen[59]).toBe("again");
  });

  it("starts over with each code sent", () => {
    act(() => root.render(<Countdown />));
    act(() => start());
    act(() => vi.advanceTimersByTime(30_000));
    expect(host.textContent).toBe("0:29");
    act(() => start());
    expect(host.textContent).toBe("0:59");
  });
});

describe("the account dialogs' error words", () => {
  const error = (code: string, message: string, detail?: string) => ({ code, message, ...(detail ? { detail } : {}) });
  it.each([
    [error("network", "too many", "too_many_messages"), "Too many tries for now. Wait a few minutes and try again."],
    [error("network", "Could not connect to 127.0.0.1: the code 123456 was refused"), "Couldn’t reach the Noral Tac server. Check the connection and try again."],
    [error("invalid_request", "The code did not work", "wrong_code"), "This code didn’t work. Check it or send a new one."],
  ])("sign-in: %j", (failure, text) => {
    expect(signInErrorText(failure)).toBe(text);
  });
  it.each([
    [error("invalid_request", "too old", "fresh_sign_in"), "This needs a code sent in the last 10 minutes. Send a new code."],
    [error("invalid_request", "review", "review_account"), "This account is used for app review and can’t be deleted."],
    [error("network", "lost 654321", "deletion_unknown"), "We don’t know yet whether your account was deleted. Check again."],
    [error("network", "no route"), "Couldn’t reach the Noral Tac server. Check the connection and try again."],
  ])("deletion: %j", (failure, text) => {
    expect(deletionErrorText(failure)).toBe(text);
  });
});
