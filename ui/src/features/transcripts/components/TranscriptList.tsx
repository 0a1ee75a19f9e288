import { useVirtualizer } from '@tanstack/react-virtual';
import { useLayoutEffect, useMemo, useRef, useState } from 'react';
import { scrollParent } from '../../../lib/scrollRegion';
import type { DisplayItem } from '../model/display';
import { rowKeys, type MessageOrder } from '../model/viewRules';
import { MessageCard, ToolPairRow } from './MessageCard';

function Item({ item }: { item: DisplayItem }) {
  if (item.displayType === 'single') return <MessageCard item={item} />;
  if (item.displayType === 'group') return <ToolPairRow group={item} />;
  return null;
}

const GAP = 12;

// Only the cards on screen (and a few beyond) are in the page: a session of
// thousands of messages scrolls like a short one.
export function TranscriptList({
  items,
  order,
  partial = false,
  getScrollElement,
}: {
  items: readonly DisplayItem[];
  order: MessageOrder;
  /** The items are a first screen of a transcript still loading. */
  partial?: boolean;
  getScrollElement?: () => HTMLElement | null;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);

  useLayoutEffect(() => {
    const s = getScrollElement ? getScrollElement() : scrollParent(listRef.current);
    setScroller(s);
    if (s && listRef.current) {
      setMargin(listRef.current.getBoundingClientRect().top - s.getBoundingClientRect().top + s.scrollTop);
    }
  }, [getScrollElement]);

  const keys = useMemo(() => rowKeys(items, order), [items, order]);
  const virtualizer = useVirtualizer({
    count: items.length,
    getScrollElement: () => scroller,
    estimateSize: () => 160,
    overscan: 6,
    gap: GAP,
    scrollMargin: margin,
    getItemKey: (i) => keys[i] ?? i,
    initialRect: { width: 1024, height: 768 },
  });

  // Keep what the reader looks at in place when messages arrive.
  const prev = useRef<{ count: number; height: number; partial: boolean }>({ count: 0, height: 0, partial });
  useLayoutEffect(() => {
    const s = scroller;
    if (!s) return;
    const height = s.scrollHeight;
    const before = prev.current;
    // The whole transcript after its first screen adds messages beyond those
    // shown, not where new ones arrive: what the reader sees stays put.
    if (before.count > 0 && items.length > before.count && before.partial === partial) {
      if (order === 'newest-first') {
        if (s.scrollTop > 10 && height > before.height) s.scrollTop += height - before.height;
      } else if (s.scrollTop + s.clientHeight >= before.height - 50) {
        s.scrollTop = height;
      }
    }
    prev.current = { count: items.length, height, partial };
  });

  if (!items.length)
    return (
      <div ref={listRef} className="flex h-64 items-center justify-center text-base-content/70">
        No messages to display
      </div>
    );

  const rows = virtualizer.getVirtualItems();
  return (
    <div ref={listRef} style={{ height: virtualizer.getTotalSize(), position: 'relative' }} data-testid="transcript-list">
      {rows.map((row) => (
        <div
          key={row.key}
          data-index={row.index}
          ref={virtualizer.measureElement}
          style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${row.start - margin}px)` }}
        >
          <Item item={items[row.index]} />
        </div>
      ))}
    </div>
  );
}
