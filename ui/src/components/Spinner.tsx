import { useEffect, useRef, useState } from 'react';

/**
 * Whether the element is inside the viewport; true until the first answer,
 * and always where the engine cannot tell.
 */
function useInView(ref: React.RefObject<Element | null>): boolean {
  const [inView, setInView] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const io = new IntersectionObserver((entries) => {
      const last = entries[entries.length - 1];
      if (last) setInView(last.isIntersecting);
    });
    io.observe(el);
    return () => io.disconnect();
  }, [ref]);
  return inView;
}

/**
 * A spinner that turns only while it can be seen: one below a long list
 * (the list's "Loading more...") spun all day out of view, and kept the
 * page painting every frame while nothing changed.
 */
export function Spinner({ size = 'md', className = '' }: { size?: 'xs' | 'sm' | 'md' | 'lg'; className?: string }) {
  const cls = { xs: 'loading-xs', sm: 'loading-sm', md: 'loading-md', lg: 'loading-lg' }[size];
  const ref = useRef<HTMLSpanElement>(null);
  const inView = useInView(ref);
  return (
    <span
      ref={ref}
      role="status"
      aria-label="Loading"
      data-offscreen={inView ? undefined : ''}
      className={`loading loading-spinner ${cls} ${className}`}
    />
  );
}

export function CenteredSpinner() {
  return (
    <div className="flex justify-center py-16">
      <Spinner size="lg" className="text-primary" />
    </div>
  );
}
