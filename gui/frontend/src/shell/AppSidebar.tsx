import { Link, useLocation } from 'react-router';
import { Bot, ChevronRight, Database, DollarSign, FlaskConical, Radio, type LucideIcon } from 'lucide-react';
import { useGetSimulationQuery } from '@/api/endpoints';
import { Skeleton } from '@/components/ui/basic';
import { cn } from '@/lib/cn';
import { isRouteActive, subEntryId } from './navigation';
import {
  Sidebar,
  SidebarContent,
  SidebarGroup,
  SidebarGroupLabel,
  SidebarMenu,
  SidebarMenuButton,
  SidebarMenuItem,
  SidebarMenuSub,
  SidebarMenuSubButton,
  SidebarMenuSubItem,
  SidebarRail,
  useSidebar,
} from './sidebar';

interface Entry {
  title: string;
  route: string;
  icon: LucideIcon;
  reserved: readonly string[] | null;
}
export const NAVIGATION: readonly Entry[] = [
  { title: 'Simulations', route: '/simulations', icon: FlaskConical, reserved: ['new'] },
  { title: 'Live Mode', route: '/live', icon: Radio, reserved: ['new'] },
  { title: 'Real Mode', route: '/real', icon: DollarSign, reserved: null },
  { title: 'Algorithms', route: '/algorithms', icon: Bot, reserved: null },
  { title: 'Repository', route: '/repository', icon: Database, reserved: null },
];

function RunnerSubItem({ id }: { id: string }) {
  const { data, isLoading } = useGetSimulationQuery(id);
  const name = data?.name?.trim();
  return (
    <SidebarMenuSub>
      <SidebarMenuSubItem>
        {isLoading ? (
          <Skeleton className="h-4 w-24" />
        ) : (
          <SidebarMenuSubButton isActive>{name || id.slice(0, 8)}</SidebarMenuSubButton>
        )}
      </SidebarMenuSubItem>
    </SidebarMenuSub>
  );
}

export function AppSidebar() {
  const { pathname } = useLocation();
  const { state, isMobile } = useSidebar();
  const collapsedWide = state === 'collapsed' && !isMobile;
  return (
    <Sidebar collapsible="icon">
      <SidebarContent>
        <SidebarGroup>
          <SidebarGroupLabel>Platform</SidebarGroupLabel>
          <SidebarMenu>
            {NAVIGATION.map((entry) => {
              const active = isRouteActive(pathname, entry.route);
              const sub = entry.reserved !== null ? subEntryId(pathname, entry.route, entry.reserved) : null;
              const Icon = entry.icon;
              return (
                <SidebarMenuItem key={entry.route}>
                  <SidebarMenuButton asChild isActive={active && (sub === null || collapsedWide)} tooltip={entry.title}>
                    <Link to={entry.route}>
                      <Icon aria-hidden />
                      <span>{entry.title}</span>
                      {sub !== null && <ChevronRight aria-hidden className={cn('ml-auto rotate-90 group-data-[collapsible=icon]/sidebar:hidden')} />}
                    </Link>
                  </SidebarMenuButton>
                  {sub !== null && <RunnerSubItem id={sub} />}
                </SidebarMenuItem>
              );
            })}
          </SidebarMenu>
        </SidebarGroup>
      </SidebarContent>
      <SidebarRail />
    </Sidebar>
  );
}
