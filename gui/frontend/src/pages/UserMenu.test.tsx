import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Provider } from 'react-redux';
import { createMemoryRouter, RouterProvider, useLocation } from 'react-router';

// The identity client's sign-out fails: the menu still ends signed out on /login.
vi.mock('aws-amplify/auth', async (original) => ({
  ...(await original<typeof import('aws-amplify/auth')>()),
  signOut: vi.fn(async () => {
    throw new Error('The user pool could not be reached.');
  }),
}));

import * as toasts from '@/notifications/toast';
import { setAuthenticated } from '@/store/authSlice';
import { makeStore } from '@/store/store';
import { UserMenu } from './UserMenu';

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

function mount(user: { name: string; lastName: string }) {
  const store = makeStore({ live: { connection: { visibility: null, connectivity: null } } });
  store.dispatch(setAuthenticated({ username: 'u', email: 'u@example.com', pictureUrl: null, ...user }));
  const router = createMemoryRouter(
    [
      {
        path: '*',
        element: (
          <>
            <UserMenu />
            <Where />
          </>
        ),
      },
    ],
    { initialEntries: ['/simulations'] },
  );
  render(
    <Provider store={store}>
      <RouterProvider router={router} />
    </Provider>,
  );
  return store;
}

describe('UserMenu', () => {
  it('names the user, and a failed sign-out still ends signed out on /login after an error toast', async () => {
    const error = vi.spyOn(toasts.toast, 'error');
    const store = mount({ name: 'Mary Ann', lastName: 'Evans' });
    const trigger = screen.getByRole('button', { name: 'Account menu for Mary Ann Evans' });
    expect(trigger).toHaveTextContent('MA');
    act(() => void fireEvent.keyDown(trigger, { key: 'Enter' }));
    expect(await screen.findByText('u@example.com')).toBeInTheDocument();
    expect(screen.getByRole('menuitem', { name: /Settings/ })).toHaveTextContent('Ctrl+,');
    act(() => void fireEvent.click(screen.getByRole('menuitem', { name: 'Log out' })));
    await waitFor(() => expect(screen.getByTestId('where').textContent).toBe('/login'));
    expect(error).toHaveBeenCalledWith('The user pool could not be reached.');
    expect(store.getState().auth.status).toBe('unauthenticated');
  });

  it('without a name says "Signed in" and shows "?"', async () => {
    mount({ name: '', lastName: '' });
    const trigger = screen.getByRole('button', { name: 'Account menu' });
    expect(trigger).toHaveTextContent('?');
    act(() => void fireEvent.keyDown(trigger, { key: 'Enter' }));
    expect(await screen.findByText('Signed in')).toBeInTheDocument();
  });
});
