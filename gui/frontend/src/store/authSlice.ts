import { createSlice, type PayloadAction } from '@reduxjs/toolkit';

// The signed-in user as the ID token names them.
export interface AuthUser {
  username: string;
  email: string;
  name: string;
  lastName: string;
  pictureUrl: string | null;
}
export type AuthStatus = 'authenticated' | 'unauthenticated';
export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
}

const initialState: AuthState = { status: 'unauthenticated', user: null };

const authSlice = createSlice({
  name: 'auth',
  initialState,
  reducers: {
    setAuthenticated: (state, action: PayloadAction<AuthUser>) => {
      state.status = 'authenticated';
      state.user = action.payload;
    },
    setUnauthenticated: (state) => {
      state.status = 'unauthenticated';
      state.user = null;
    },
  },
});

export const { setAuthenticated, setUnauthenticated } = authSlice.actions;
export default authSlice.reducer;
export const selectAuthStatus = (s: { auth: AuthState }) => s.auth.status;
export const selectUser = (s: { auth: AuthState }) => s.auth.user;
