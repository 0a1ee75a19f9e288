import type { ReactNode } from 'react';

/**
 * A page's title and the line under it. As a row, the children (the page's
 * controls) stand on its right, wrapping below on a narrow window with 'wrap'.
 */
export function PageHeader({ title, subtitle, row, children }: { title: string; subtitle: ReactNode; row?: 'wrap' | 'nowrap'; children?: ReactNode }) {
  const heading = (
    <>
      <h1 className="text-3xl font-bold">{title}</h1>
      <p className="text-base-content/70">{subtitle}</p>
    </>
  );
  if (!row) return <div>{heading}</div>;
  return (
    <div className={row === 'wrap' ? 'flex flex-wrap items-center gap-3' : 'flex items-center gap-3'}>
      <div className="flex-1">{heading}</div>
      {children}
    </div>
  );
}
