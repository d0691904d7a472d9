// Copies a text that is still on its way (a native command's answer) as one clipboard item
// written at once, inside the click that asked for it: WebKit lets a page write the clipboard
// only while such a click lasts, and refuses a writeText that waited for the answer first.
export function copyArriving(text: Promise<string>): Promise<void> {
  const clipboard = navigator.clipboard;
  if (!clipboard) return Promise.reject(new Error("no clipboard"));
  if (typeof ClipboardItem === "undefined" || typeof clipboard.write !== "function") return text.then((words) => clipboard.writeText(words));
  const blob = text.then((words) => new Blob([words], { type: "text/plain" }));
  return clipboard.write([new ClipboardItem({ "text/plain": blob })]);
}
