export function Spinner({ size = 'md', className = '' }: { size?: 'xs' | 'sm' | 'md' | 'lg'; className?: string }) {
  const cls = { xs: 'loading-xs', sm: 'loading-sm', md: 'loading-md', lg: 'loading-lg' }[size];
  return <span role="status" aria-label="Loading" className={`loading loading-spinner ${cls} ${className}`} />;
}

export function CenteredSpinner() {
  return (
    <div className="flex justify-center py-16">
      <Spinner size="lg" className="text-primary" />
    </div>
  );
}
