import { useEffect, useState } from 'react';
import { useLocation, useNavigate } from '../../../lib/router';

/** Arrival with #<id>: highlight and scroll to that section, then drop the hash. */
export function useHashHighlight(id: string): boolean {
  const location = useLocation();
  const navigate = useNavigate();
  const [highlight, setHighlight] = useState(false);
  useEffect(() => {
    if (location.hash !== `#${id}`) return;
    setHighlight(true);
    const scroll = setTimeout(() => document.getElementById(id)?.scrollIntoView({ behavior: 'smooth', block: 'center' }), 100);
    const clear = setTimeout(() => {
      setHighlight(false);
      navigate(location.pathname + location.search, { replace: true });
    }, 3000);
    return () => {
      clearTimeout(scroll);
      clearTimeout(clear);
    };
  }, [id, location.hash, location.pathname, location.search, navigate]);
  return highlight;
}
