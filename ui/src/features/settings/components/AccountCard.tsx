import { LogoutButton } from './LogoutButton';
import { Icon } from '../../../components/Icon';
import { avatarLetter, displayName, useAuth, type AuthUser } from '../api/auth';
import { Card } from './Card';
import { LoginForm } from './LoginForm';

function Avatar({ user, size }: { user: AuthUser; size: string }) {
  if (user.avatarUrl) return <img src={user.avatarUrl} alt="" className={`${size} rounded-full object-cover`} />;
  return (
    <span className={`${size} flex items-center justify-center rounded-full bg-primary text-xl font-bold text-primary-content`}>
      {avatarLetter(user)}
    </span>
  );
}

export function AccountCard() {
  const { user } = useAuth();
  return (
    <Card title="Account">
      {user ? (
        <>
          <div className="flex items-center gap-4">
            <Avatar user={user} size="h-16 w-16" />
            <div>
              <div className="text-lg font-semibold">{displayName(user)}</div>
              <div className="text-sm text-base-content/70">@{user.username}</div>
            </div>
          </div>
          <div className="divider my-0" />
          <div className="flex items-center justify-between gap-3 text-sm">
            <span className="text-base-content/70">Connected Server</span>
            <span className="flex items-center gap-2 font-mono">
              <span className="h-2 w-2 rounded-full bg-success" /> {user.serverUrl}
            </span>
          </div>
          {user.tenantName && (
            <div className="flex items-center justify-between text-sm">
              <span className="text-base-content/70">Organization</span>
              <span>{user.tenantName}</span>
            </div>
          )}
          <div className="divider my-0" />
          <LogoutButton className="btn btn-error btn-outline btn-sm w-fit">
            <Icon name="logout" className="h-4 w-4" /> Logout
          </LogoutButton>
        </>
      ) : (
        <>
          <p className="text-base-content/70">Login to enable cloud sync features and access your sessions across devices.</p>
          <LoginForm />
        </>
      )}
    </Card>
  );
}
