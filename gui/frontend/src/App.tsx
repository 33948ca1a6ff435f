import { useState } from 'react';
import { createBrowserRouter, Outlet, RouterProvider, useLocation } from 'react-router';
import { AppProviders, ErrorBoundary } from '@/app/providers';
import { AppErrorPage, ErrorView, NotFoundView } from '@/frame/views';
import { LoginCallbackPage, LogoutCallbackPage } from '@/pages/callbacks';
import { LoginPage } from '@/pages/LoginPage';
import { IndexPage, RealModePage } from '@/pages/shellPages';
import { SignUpPage } from '@/pages/SignUpPage';
import { DashboardLayout } from '@/shell/DashboardLayout';
import { makeStore } from '@/store/store';
import { LiveSimulationsPage, SimulationsPage } from '@/overviews/SimulationOverview';
import { NewLiveSimulationPage, NewSimulationPage } from '@/setup/NewSimulationPage';
import { SettingsPage } from '@/settings/SettingsPage';
import { RepositoryPage } from '@/repository/RepositoryPage';
import { AlgorithmsPage } from '@/algorithms/AlgorithmsPage';
import { RunPageRoute } from '@/run/RunPage';
import { SimulationScreen } from '@/simulation/SimulationPage';
import { LiveSimulationScreen } from '@/liveview/LiveSimulationPage';

function Root() {
  const [store] = useState(() => makeStore());
  const { pathname } = useLocation();
  return (
    <AppProviders store={store}>
      <ErrorBoundary
        resetKey={pathname}
        fallback={(error, reset) => (
          <main className="h-full">
            <ErrorView error={error} reset={reset} />
          </main>
        )}
      >
        <Outlet />
      </ErrorBoundary>
    </AppProviders>
  );
}

function RouteError() {
  return (
    <main className="h-full">
      <ErrorView error={{ message: 'The page could not be drawn.' }} reset={() => window.location.reload()} />
    </main>
  );
}

export const routes = [
  {
    element: <Root />,
    errorElement: <RouteError />,
    children: [
      { path: '/', element: <IndexPage /> },
      { path: '/login', element: <LoginPage /> },
      { path: '/signup', element: <SignUpPage /> },
      { path: '/logincallback', element: <LoginCallbackPage /> },
      { path: '/logoutcallback', element: <LogoutCallbackPage /> },
      {
        element: <DashboardLayout />,
        children: [
          { path: '/simulations', element: <SimulationsPage /> },
          { path: '/simulations/new', element: <NewSimulationPage /> },
          { path: '/simulations/:id', element: <SimulationScreen /> },
          { path: '/simulations/:id/run/:runId', element: <RunPageRoute family="simulation" /> },
          { path: '/live', element: <LiveSimulationsPage /> },
          { path: '/live/new', element: <NewLiveSimulationPage /> },
          { path: '/live/:id', element: <LiveSimulationScreen /> },
          { path: '/live/:id/run/:runId', element: <RunPageRoute family="live" /> },
          { path: '/real', element: <RealModePage /> },
          { path: '/algorithms', element: <AlgorithmsPage /> },
          { path: '/repository', element: <RepositoryPage /> },
          { path: '/settings', element: <SettingsPage /> },
        ],
      },
      {
        path: '*',
        element: (
          <main className="h-full">
            <NotFoundView />
          </main>
        ),
      },
    ],
  },
];

export function App() {
  const [router] = useState(() => createBrowserRouter(routes));
  return (
    <ErrorBoundary fallback={(error, reset) => <AppErrorPage error={error} reset={reset} />}>
      <RouterProvider router={router} />
    </ErrorBoundary>
  );
}
