import { failureText } from '../../../lib/errors';

// The failure block of the session tabs that load one query.
export function LoadFailed({ title, error }: { title: string; error: unknown }) {
  return (
    <div role="alert" className="alert alert-error flex-col items-start">
      <span className="font-semibold">{title}</span>
      <span className="text-sm">{failureText(error)}</span>
    </div>
  );
}
