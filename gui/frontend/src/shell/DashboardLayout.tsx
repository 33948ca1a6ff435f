import { createContext, useContext, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Outlet, useLocation } from 'react-router';
import { ErrorBoundary } from '@/app/providers';
import { Separator } from '@/components/ui/basic';
import { AppBarEnd, AppBarStart } from '@/frame/AppBar';
import { ErrorView } from '@/frame/views';
import { LiveConnectionManager, LiveConnectionStatus } from '@/live/components';
import { NotificationManager } from '@/notifications/NotificationManager';
import { UserMenu } from '@/pages/UserMenu';
import { AppSidebar } from './AppSidebar';
import { FooterLinks } from './FooterLinks';
import { KeyboardShortcuts } from './KeyboardShortcuts';
import { SidebarInset, SidebarProvider, SidebarTrigger } from './sidebar';

const ToolbarSlot = createContext<HTMLElement | null>(null);

// What a dashboard page puts into the header row.
export function Toolbar({ children }: { children: ReactNode }) {
  const slot = useContext(ToolbarSlot);
  return slot ? createPortal(children, slot) : null;
}

export function DashboardLayout() {
  const [toolbar, setToolbar] = useState<HTMLElement | null>(null);
  const { pathname } = useLocation();
  return (
    <SidebarProvider className="h-full">
      <LiveConnectionManager />
      <NotificationManager />
      <KeyboardShortcuts />
      <AppBarStart>
        <SidebarTrigger className="size-7" />
      </AppBarStart>
      <AppBarEnd>
        <UserMenu />
      </AppBarEnd>
      <AppSidebar />
      <SidebarInset>
        <div ref={setToolbar} data-slot="toolbar" className="flex h-12 shrink-0 items-center gap-2 pl-2" />
        <Separator />
        <div className="flex min-h-0 flex-1 flex-col overflow-auto">
          <div className="flex-1 p-4 pb-2">
            <ToolbarSlot.Provider value={toolbar}>
              <ErrorBoundary resetKey={pathname} fallback={(error, reset) => <ErrorView error={error} reset={reset} />}>
                <Outlet />
              </ErrorBoundary>
            </ToolbarSlot.Provider>
          </div>
          <footer className="sticky bottom-0 flex items-center justify-between border-t bg-background px-4 py-1.5 text-xs text-muted-foreground">
            <LiveConnectionStatus />
            <FooterLinks />
          </footer>
        </div>
      </SidebarInset>
    </SidebarProvider>
  );
}
