import { useState } from 'react';
import { useNavigate } from 'react-router';
import { useStore } from 'react-redux';
import { Avatar, DropdownMenu } from 'radix-ui';
import { BookOpen, Keyboard, LogOut, Settings } from 'lucide-react';
import { signOutSession } from '@/auth/identity';
import { Spinner } from '@/components/ui/basic';
import { toast } from '@/notifications/toast';
import { SETTINGS_ROUTE } from '@/lib/routes';
import { requestShortcutsSheet, shortcutById } from '@/shell/shortcuts';
import { useShortcutKeys } from '@/shell/KeyboardShortcuts';
import { selectUser, type AuthUser } from '@/store/authSlice';
import { useAppSelector, type RootState } from '@/store/store';
import { authErrorMessage } from './authErrors';

export function fullName(user: Pick<AuthUser, 'name' | 'lastName'> | null): string {
  if (!user) return '';
  return [user.name, user.lastName].filter((p) => p.trim() !== '').join(' ');
}

export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter(Boolean)
    .map((w) => w[0])
    .slice(0, 2)
    .join('')
    .toUpperCase();
  return letters || '?';
}

function UserAvatar({ user, name, size }: { user: AuthUser | null; name: string; size: string }) {
  return (
    <Avatar.Root className={`flex ${size} shrink-0 items-center justify-center overflow-hidden rounded-md bg-primary text-xs font-medium text-primary-foreground`}>
      {user?.pictureUrl && <Avatar.Image src={user.pictureUrl} referrerPolicy="no-referrer" alt="" className="size-full object-cover" />}
      <Avatar.Fallback>{initials(name)}</Avatar.Fallback>
    </Avatar.Root>
  );
}

const itemClass =
  'flex cursor-default select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:opacity-50 [&_svg]:size-4';

export function UserMenu() {
  const user = useAppSelector(selectUser);
  const store = useStore<RootState>();
  const navigate = useNavigate();
  const keys = useShortcutKeys();
  const [signingOut, setSigningOut] = useState(false);
  const name = fullName(user);

  const logOut = async () => {
    setSigningOut(true);
    try {
      await signOutSession(store.dispatch);
    } catch (e) {
      toast.error(authErrorMessage(e, 'Unable to sign you out cleanly.'));
    }
    navigate('/login', { replace: true });
  };

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label={name ? `Account menu for ${name}` : 'Account menu'} className="rounded-md outline-none focus-visible:ring-2 focus-visible:ring-ring">
          <UserAvatar user={user} name={name} size="size-6" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className="z-50 min-w-56 rounded-md border bg-popover p-1 text-popover-foreground shadow-md">
          <div className="flex items-center gap-2 px-2 py-1.5">
            <UserAvatar user={user} name={name} size="size-8" />
            <div className="flex min-w-0 flex-col">
              <span className="truncate text-sm font-medium">{name || 'Signed in'}</span>
              {user?.email && <span className="truncate text-xs text-muted-foreground">{user.email}</span>}
            </div>
          </div>
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item className={itemClass}>
            <BookOpen aria-hidden />
            Documentation
          </DropdownMenu.Item>
          <DropdownMenu.Item className={itemClass} onSelect={() => navigate(SETTINGS_ROUTE)}>
            <Settings aria-hidden />
            Settings
            <span className="ml-auto text-xs text-muted-foreground">{keys(shortcutById('settings'))}</span>
          </DropdownMenu.Item>
          <DropdownMenu.Item className={itemClass} onSelect={() => requestShortcutsSheet()}>
            <Keyboard aria-hidden />
            Keyboard shortcuts
            <span className="ml-auto text-xs text-muted-foreground">{keys(shortcutById('shortcuts'))}</span>
          </DropdownMenu.Item>
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item
            className={`${itemClass} text-destructive`}
            disabled={signingOut}
            onSelect={(e) => {
              e.preventDefault();
              void logOut();
            }}
          >
            {signingOut ? <Spinner /> : <LogOut aria-hidden />}
            {signingOut ? 'Signing out…' : 'Log out'}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
