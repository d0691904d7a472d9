// The reading views as the layout puts them over the window: quick look over the library,
// reading mode over everything, and the picture viewer that every reader frame opens.

import "./reading.css";
import { useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import type { LibraryData } from "../library/libraryData";
import type { Bookmark } from "../library/types";
import { readerLookStyle } from "../theme/theme";
import { useReaderLookState } from "./look";
import { PictureViewerHost } from "./PictureViewer";
import { QuickLook } from "./QuickLook";
import { ReadingMode, type SectionSource } from "./ReadingMode";
import type { Reading } from "./useReading";

export interface ReadingLayersProps {
  reading: Reading;
  data: LibraryData;
  // Quick look shows on the library page outside triage only.
  sheetAllowed: boolean;
  narrow: boolean;
  section: Omit<SectionSource, "bookmarks" | "hasMore" | "loadMore">;
  open: (url: string) => void;
  favorite: (bookmark: Bookmark) => void;
  markRead: (bookmark: Bookmark) => void;
  removeFromReading: (bookmark: Bookmark) => void;
  covers: (on: boolean) => void;
  shown: (id: number) => void;
  notice: ReactNode;
  // Reading mode covers the window's own bar, so it draws the bar itself.
  windowBar?: ReactNode;
}

export function ReadingLayers({ reading, data, sheetAllowed, narrow, section, open, favorite, markRead, removeFromReading, covers, shown, notice, windowBar }: ReadingLayersProps) {
  const snapshot = useSyncExternalStore(data.subscribe, data.getSnapshot, data.getSnapshot);
  const { look } = useReaderLookState();
  const style = readerLookStyle(look) as CSSProperties;
  return (
    <>
      {reading.sheet && sheetAllowed && !reading.mode ? (
        <div className="nt-reader-look" style={style}>
          <QuickLook reading={reading} bookmarks={snapshot.bookmarks} section={section.name} narrow={narrow} onOpen={open} onFavorite={favorite} onShown={shown} />
        </div>
      ) : null}
      {reading.mode ? (
        <div className="nt-reader-look" style={style}>
          <ReadingMode
            key={`${reading.mode.source}:${reading.mode.start ?? ""}`}
            request={reading.mode}
            reading={reading}
            narrow={narrow}
            section={{ ...section, bookmarks: snapshot.bookmarks, hasMore: snapshot.hasMore, loadMore: () => void data.loadMore() }}
            open={open}
            markRead={markRead}
            removeFromReading={removeFromReading}
            covers={covers}
            windowBar={windowBar}
          />
          {notice}
        </div>
      ) : null}
      <PictureViewerHost />
    </>
  );
}
