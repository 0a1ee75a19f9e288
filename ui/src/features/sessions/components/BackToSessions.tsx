import { Link } from '../../../lib/router';

/** What stands in for a session that cannot be shown: the reason and the way back. */
export function BackToSessions({ message, testId }: { message: string; testId?: string }) {
  return (
    <div className="space-y-3">
      <Link to="/sessions" className="btn btn-sm">
        ← Back to Sessions
      </Link>
      <div role="alert" className="alert alert-error" data-testid={testId}>
        <span>{message}</span>
      </div>
    </div>
  );
}
