// The sidebar family: one provider holding its state, and the elements it is built from.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ComponentProps, type ReactNode } from 'react';
import { Dialog, Slot } from 'radix-ui';
import { PanelLeft } from 'lucide-react';
import { Button } from '@/components/ui/button';
import { Tooltip } from '@/components/ui/tooltip';
import { cn } from '@/lib/cn';

const MOBILE_QUERY = '(max-width: 767px)';

interface SidebarValue {
  state: 'expanded' | 'collapsed';
  open: boolean;
  setOpen: (open: boolean) => void;
  isMobile: boolean;
  openMobile: boolean;
  setOpenMobile: (open: boolean) => void;
  toggleSidebar: () => void;
}
const SidebarContext = createContext<SidebarValue | null>(null);

export function useSidebar(): SidebarValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error('useSidebar must be used within a SidebarProvider.');
  return value;
}

function useIsMobile(): boolean {
  const [mobile, setMobile] = useState(false);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(MOBILE_QUERY);
    const read = () => setMobile(query.matches);
    read();
    query.addEventListener?.('change', read);
    return () => query.removeEventListener?.('change', read);
  }, []);
  return mobile;
}

export function SidebarProvider({
  defaultOpen = true,
  open: controlled,
  onOpenChange,
  className,
  children,
}: {
  defaultOpen?: boolean;
  open?: boolean;
  onOpenChange?: (open: boolean) => void;
  className?: string;
  children: ReactNode;
}) {
  const isMobile = useIsMobile();
  const [inner, setInner] = useState(defaultOpen);
  const [openMobile, setOpenMobile] = useState(false);
  const open = controlled ?? inner;
  const setOpen = useCallback(
    (next: boolean) => {
      if (onOpenChange) onOpenChange(next);
      if (controlled === undefined) setInner(next);
    },
    [controlled, onOpenChange],
  );
  const toggleSidebar = useCallback(() => {
    if (isMobile) setOpenMobile((o) => !o);
    else setOpen(!open);
  }, [isMobile, open, setOpen]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key.toLowerCase() === 'b' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        toggleSidebar();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [toggleSidebar]);

  const value = useMemo<SidebarValue>(
    () => ({ state: open ? 'expanded' : 'collapsed', open, setOpen, isMobile, openMobile, setOpenMobile, toggleSidebar }),
    [open, setOpen, isMobile, openMobile, toggleSidebar],
  );
  return (
    <SidebarContext.Provider value={value}>
      <div data-slot="sidebar-wrapper" className={cn('flex min-h-0 w-full flex-1', className)}>
        {children}
      </div>
    </SidebarContext.Provider>
  );
}

export function Sidebar({
  side = 'left',
  collapsible = 'offcanvas',
  className,
  children,
}: {
  side?: 'left' | 'right';
  variant?: 'sidebar' | 'floating' | 'inset';
  collapsible?: 'offcanvas' | 'icon' | 'none';
  className?: string;
  children: ReactNode;
}) {
  const { state, isMobile, openMobile, setOpenMobile } = useSidebar();
  if (isMobile) {
    return (
      <Dialog.Root open={openMobile} onOpenChange={setOpenMobile}>
        <Dialog.Portal>
          <Dialog.Overlay className="fixed inset-0 z-40 bg-black/50" />
          <Dialog.Content data-slot="sidebar" data-mobile="true" className="fixed inset-y-0 left-0 z-50 flex w-72 flex-col bg-sidebar text-sidebar-foreground">
            <Dialog.Title className="sr-only">Sidebar</Dialog.Title>
            <Dialog.Description className="sr-only">Displays the mobile sidebar.</Dialog.Description>
            {children}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    );
  }
  const collapsed = state === 'collapsed';
  const width = collapsed ? (collapsible === 'icon' ? 'w-12' : collapsible === 'offcanvas' ? 'w-0' : 'w-64') : 'w-64';
  return (
    <div
      data-slot="sidebar"
      data-state={state}
      data-collapsible={collapsed ? collapsible : ''}
      data-side={side}
      className={cn(
        'group/sidebar relative hidden shrink-0 flex-col overflow-hidden bg-sidebar text-sidebar-foreground transition-[width] duration-200 ease-linear md:flex',
        side === 'left' ? 'border-r' : 'border-l',
        width,
        className,
      )}
    >
      {children}
    </div>
  );
}

export const SidebarContent = ({ className, ...p }: ComponentProps<'div'>) => (
  <div data-slot="sidebar-content" className={cn('flex min-h-0 flex-1 flex-col gap-2 overflow-auto', className)} {...p} />
);
export const SidebarGroup = ({ className, ...p }: ComponentProps<'div'>) => (
  <div data-slot="sidebar-group" className={cn('flex flex-col p-2', className)} {...p} />
);
export const SidebarGroupLabel = ({ className, ...p }: ComponentProps<'div'>) => (
  <div
    data-slot="sidebar-group-label"
    className={cn('px-2 pb-1 text-xs font-medium text-sidebar-foreground/70 group-data-[collapsible=icon]/sidebar:hidden', className)}
    {...p}
  />
);
export const SidebarMenu = ({ className, ...p }: ComponentProps<'ul'>) => (
  <ul data-slot="sidebar-menu" className={cn('flex flex-col gap-1', className)} {...p} />
);
export const SidebarMenuItem = ({ className, ...p }: ComponentProps<'li'>) => (
  <li data-slot="sidebar-menu-item" className={cn('relative', className)} {...p} />
);

export function SidebarMenuButton({
  isActive = false,
  tooltip,
  asChild = false,
  className,
  ...props
}: ComponentProps<'button'> & { isActive?: boolean; tooltip?: string; asChild?: boolean }) {
  const { state, isMobile } = useSidebar();
  const Comp = asChild ? Slot.Root : 'button';
  const button = (
    <Comp
      data-slot="sidebar-menu-button"
      data-active={isActive}
      aria-current={isActive ? 'page' : undefined}
      className={cn(
        'flex h-8 w-full items-center gap-2 overflow-hidden rounded-md px-2 text-left text-sm hover:bg-sidebar-accent hover:text-sidebar-accent-foreground data-[active=true]:bg-sidebar-accent data-[active=true]:font-medium data-[active=true]:text-sidebar-accent-foreground [&_svg]:size-4 [&_svg]:shrink-0',
        className,
      )}
      {...props}
    />
  );
  if (!tooltip) return button;
  return (
    <Tooltip content={tooltip} side="right" hidden={state !== 'collapsed' || isMobile}>
      {button}
    </Tooltip>
  );
}

export const SidebarMenuSub = ({ className, ...p }: ComponentProps<'ul'>) => (
  <ul data-slot="sidebar-menu-sub" className={cn('ml-3.5 flex flex-col gap-1 border-l px-2.5 py-0.5 group-data-[collapsible=icon]/sidebar:hidden', className)} {...p} />
);
export const SidebarMenuSubItem = ({ className, ...p }: ComponentProps<'li'>) => (
  <li data-slot="sidebar-menu-sub-item" className={className} {...p} />
);
export function SidebarMenuSubButton({ isActive = false, className, ...p }: ComponentProps<'span'> & { isActive?: boolean }) {
  return (
    <span
      data-slot="sidebar-menu-sub-button"
      data-active={isActive}
      aria-current={isActive ? 'page' : undefined}
      className={cn('flex h-7 items-center truncate rounded-md px-2 text-sm data-[active=true]:bg-sidebar-accent data-[active=true]:text-sidebar-accent-foreground', className)}
      {...p}
    />
  );
}

export function SidebarRail() {
  const { toggleSidebar, state } = useSidebar();
  return (
    <button
      type="button"
      data-slot="sidebar-rail"
      aria-label="Toggle Sidebar"
      title="Toggle Sidebar"
      tabIndex={-1}
      onClick={toggleSidebar}
      className={cn(
        'absolute inset-y-0 right-0 hidden w-4 translate-x-1/2 after:absolute after:inset-y-0 after:left-1/2 after:w-0.5 hover:after:bg-sidebar-border sm:flex',
        state === 'collapsed' ? 'cursor-e-resize' : 'cursor-w-resize',
      )}
    />
  );
}

export function SidebarTrigger({ className, onClick, ...props }: ComponentProps<'button'>) {
  const { toggleSidebar } = useSidebar();
  return (
    <Button
      data-slot="sidebar-trigger"
      variant="ghost"
      size="icon"
      className={cn('size-7', className)}
      onClick={(e) => {
        onClick?.(e);
        toggleSidebar();
      }}
      {...props}
    >
      <PanelLeft aria-hidden />
      <span className="sr-only">Toggle Sidebar</span>
    </Button>
  );
}

export const SidebarInset = ({ className, ...p }: ComponentProps<'main'>) => (
  <main data-slot="sidebar-inset" className={cn('relative flex min-w-0 flex-1 flex-col overflow-hidden bg-background', className)} {...p} />
);
