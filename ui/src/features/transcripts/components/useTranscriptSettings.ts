import { useEffect, useState } from 'react';
import { ORDER_KEY, type MessageOrder } from '../model/viewRules';

function storedOrder(): MessageOrder {
  try {
    return localStorage.getItem(ORDER_KEY) === 'newest-first' ? 'newest-first' : 'oldest-first';
  } catch {
    return 'oldest-first';
  }
}

/** The transcript tab's order (kept in the browser) and meta switch (not kept). */
export function useTranscriptSettings() {
  const [order, setOrder] = useState<MessageOrder>(storedOrder);
  const [showMeta, setShowMeta] = useState(false);
  useEffect(() => {
    try {
      localStorage.setItem(ORDER_KEY, order);
    } catch {
      // a page without storage keeps the order for this visit only
    }
  }, [order]);
  return {
    order,
    toggleOrder: () => setOrder((o) => (o === 'newest-first' ? 'oldest-first' : 'newest-first')),
    showMeta,
    setShowMeta,
  };
}
