import type { ReactNode } from 'react';

export function Card({ title, children, tour }: { title: string; children: ReactNode; tour?: string }) {
  return (
    <section className="card border border-base-300 bg-base-100 shadow-sm" data-tour={tour}>
      <div className="card-body gap-4">
        <h2 className="card-title">{title}</h2>
        {children}
      </div>
    </section>
  );
}
