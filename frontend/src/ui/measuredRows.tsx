// Long lists drawn a screenful at a time. Each row is measured once it is drawn, so rows of
// different heights keep their places; a list that sits below other content in its scroller
// (a group under its heading, under other groups) takes its distance from the scroller's top
// and follows it when what is above grows or shrinks. Short lists are drawn whole.

import { useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useRef, useState, type HTMLAttributes, type Key, type ReactNode } from "react";

export interface MeasuredRowsProps extends Omit<HTMLAttributes<HTMLElement>, "children"> {
  count: number;
  // The element that scrolls (kept in state by its owner, so the rows learn of it once it is
  // there: it is drawn around them).
  scroller: HTMLElement | null;
  estimate: (index: number) => number;
  keyOf: (index: number) => Key;
  row: (index: number) => ReactNode;
  // Up to this many rows are drawn whole, in the normal flow.
  drawAllUpTo?: number;
  overscan?: number;
  list?: "div" | "ul";
  slot?: "div" | "li";
  slotClassName?: string;
  slotProps?: (index: number) => HTMLAttributes<HTMLElement>;
}

// Where the list starts in the scroller's content, in pixels.
function offsetIn(scroller: HTMLElement, list: HTMLElement): number {
  return list.getBoundingClientRect().top - scroller.getBoundingClientRect().top - scroller.clientTop + scroller.scrollTop;
}

export function MeasuredRows({ count, scroller, estimate, keyOf, row, drawAllUpTo = 0, overscan = 8, list = "div", slot = "div", slotClassName, slotProps, style, ...attributes }: MeasuredRowsProps) {
  const listRef = useRef<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  const virtual = count > drawAllUpTo && scroller !== null;
  const virtualizer = useVirtualizer({
    count,
    getScrollElement: () => scroller,
    estimateSize: estimate,
    getItemKey: keyOf,
    overscan,
    scrollMargin: margin,
    enabled: virtual,
  });

  // The distance is taken again after every drawing and whenever something in the scroller
  // changes size (an earlier group opened, a row above measured).
  useLayoutEffect(() => {
    if (!virtual || !scroller || !listRef.current) return;
    const at = offsetIn(scroller, listRef.current);
    if (Math.abs(at - margin) > 0.5) setMargin(at);
  });
  useLayoutEffect(() => {
    if (!virtual || !scroller || typeof ResizeObserver === "undefined") return;
    const watcher = new ResizeObserver(() => {
      if (!listRef.current) return;
      const at = offsetIn(scroller, listRef.current);
      setMargin((before) => (Math.abs(at - before) > 0.5 ? at : before));
    });
    for (const child of scroller.children) watcher.observe(child);
    return () => watcher.disconnect();
  }, [virtual, scroller]);

  const List = list;
  const Slot = slot;
  if (!virtual) {
    return (
      <List ref={listRef as never} style={style} {...attributes}>
        {Array.from({ length: count }, (_, index) => (
          <Slot key={keyOf(index)} className={slotClassName} {...slotProps?.(index)}>
            {row(index)}
          </Slot>
        ))}
      </List>
    );
  }
  return (
    <List ref={listRef as never} style={{ ...style, position: "relative", height: virtualizer.getTotalSize() }} {...attributes}>
      {virtualizer.getVirtualItems().map((item) => (
        <Slot
          key={item.key}
          data-index={item.index}
          ref={virtualizer.measureElement}
          className={slotClassName}
          {...slotProps?.(item.index)}
          style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${item.start - margin}px)` }}
        >
          {row(item.index)}
        </Slot>
      ))}
    </List>
  );
}
