import { createAction, createSlice } from '@reduxjs/toolkit';

export type LiveStatus = 'idle' | 'connecting' | 'live' | 'reconnecting' | 'offline';
export interface LiveError {
  code: string;
  message: string;
}
export interface LiveState {
  status: LiveStatus;
  attempt: number;
  lastConnectedAt: string | null;
  lastError: LiveError | null;
}

// What views ask of the event socket (the middleware acts on them) and what it reports back.
export const connectRequested = createAction('live/connectRequested');
export const disconnectRequested = createAction('live/disconnectRequested');
export const subscribeRequested = createAction<string>('live/subscribeRequested');
export const unsubscribeRequested = createAction<string>('live/unsubscribeRequested');
export const liveStatusChanged = createAction<{
  status: LiveStatus;
  attempt: number;
  error: LiveError | null;
  connectedAt?: string;
}>('live/statusChanged');

const initialState: LiveState = { status: 'idle', attempt: 0, lastConnectedAt: null, lastError: null };

const liveSlice = createSlice({
  name: 'live',
  initialState,
  reducers: {},
  extraReducers: (builder) => {
    builder.addCase(liveStatusChanged, (state, action) => {
      state.status = action.payload.status;
      state.attempt = action.payload.attempt;
      state.lastError = action.payload.error;
      if (action.payload.connectedAt !== undefined) state.lastConnectedAt = action.payload.connectedAt;
    });
  },
});
export default liveSlice.reducer;
export const selectLiveState = (s: { live: LiveState }) => s.live;
export const selectLiveStatus = (s: { live: LiveState }) => s.live.status;
