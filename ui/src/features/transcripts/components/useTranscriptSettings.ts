import { useEffect, useState } from 'react';
import { readLocal, writeLocal } from '../../../lib/localStore';
import { ORDER_KEY, type MessageOrder } from '../model/viewRules';

function storedOrder(): MessageOrder {
  return readLocal(ORDER_KEY) === 'newest-first' ? 'newest-first' : 'oldest-first';
}

/** The transcript tab's order (kept in the browser) and meta switch (not kept). */
export function useTranscriptSettings() {
  const [order, setOrder] = useState<MessageOrder>(storedOrder);
  const [showMeta, setShowMeta] = useState(false);
  useEffect(() => {
    writeLocal(ORDER_KEY, order);
  }, [order]);
  return {
    order,
    toggleOrder: () => setOrder((o) => (o === 'newest-first' ? 'oldest-first' : 'newest-first')),
    showMeta,
    setShowMeta,
  };
}
