// The reader's look (page colours, font, size, column) as the whole window shares it: the
// reading sheet, reading mode and the feeds sheet all draw with the one choice.

import { createContext, useContext, type ReactNode } from "react";
import { readerLook, readReaderChoice, type ReaderChoice, type ReaderLook } from "../theme/theme";

export interface ReaderLookState {
  choice: ReaderChoice;
  setChoice: (choice: ReaderChoice) => void;
  look: ReaderLook;
}

const fallback: ReaderLookState = {
  choice: readReaderChoice(),
  setChoice: () => undefined,
  look: readerLook(readReaderChoice(), false),
};

const ReaderLookContext = createContext<ReaderLookState>(fallback);

export function ReaderLookProvider({ value, children }: { value: ReaderLookState; children: ReactNode }) {
  return <ReaderLookContext.Provider value={value}>{children}</ReaderLookContext.Provider>;
}

export function useReaderLookState(): ReaderLookState {
  return useContext(ReaderLookContext);
}
