import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import {
  DEFAULT_SETTINGS,
  type ApiAddress,
  type ApiEndpointId,
  type ChartZoomGesture,
  type ColorTheme,
  type FontScale,
  type NotificationEvent,
  type Settings,
} from './settings';

const settingsSlice = createSlice({
  name: 'settings',
  initialState: structuredClone(DEFAULT_SETTINGS) as Settings,
  reducers: {
    hydrateSettings: (_state, action: PayloadAction<Settings>) => action.payload,
    setApiEndpoint: (state, action: PayloadAction<ApiEndpointId | null>) => {
      state.general.apiEndpoint = action.payload;
    },
    setCustomApiAddress: (state, action: PayloadAction<ApiAddress>) => {
      state.general.customApiAddress = action.payload;
    },
    setColorTheme: (state, action: PayloadAction<ColorTheme>) => {
      state.appearance.colorTheme = action.payload;
    },
    setFontScale: (state, action: PayloadAction<FontScale>) => {
      state.appearance.fontScale = action.payload;
    },
    setAnimationsEnabled: (state, action: PayloadAction<boolean>) => {
      state.appearance.animations = action.payload;
    },
    setChartZoomGesture: (state, action: PayloadAction<ChartZoomGesture>) => {
      state.charts.zoomGesture = action.payload;
    },
    acknowledgeCredentialNotice: (state) => {
      state.secrets.noticeAcknowledged = true;
    },
    setNotificationsEnabled: (state, action: PayloadAction<boolean>) => {
      state.notifications.enabled = action.payload;
    },
    setNotificationEvent: (state, action: PayloadAction<{ event: NotificationEvent; enabled: boolean }>) => {
      state.notifications[action.payload.event] = action.payload.enabled;
    },
    markNotificationsOffered: (state) => {
      state.notifications.offered = true;
    },
    resetAppearanceSettings: (state) => {
      state.appearance = { ...DEFAULT_SETTINGS.appearance };
    },
    resetChartSettings: (state) => {
      state.charts = { ...DEFAULT_SETTINGS.charts };
    },
  },
});

export const {
  hydrateSettings,
  setApiEndpoint,
  setCustomApiAddress,
  setColorTheme,
  setFontScale,
  setAnimationsEnabled,
  setChartZoomGesture,
  acknowledgeCredentialNotice,
  setNotificationsEnabled,
  setNotificationEvent,
  markNotificationsOffered,
  resetAppearanceSettings,
  resetChartSettings,
} = settingsSlice.actions;
export default settingsSlice.reducer;

type WithSettings = { settings: Settings };
export const selectSettings = (s: WithSettings) => s.settings;
export const selectGeneralSettings = (s: WithSettings) => s.settings.general;
export const selectAppearanceSettings = (s: WithSettings) => s.settings.appearance;
export const selectColorTheme = (s: WithSettings) => s.settings.appearance.colorTheme;
export const selectFontScale = (s: WithSettings) => s.settings.appearance.fontScale;
export const selectAnimationsEnabled = (s: WithSettings) => s.settings.appearance.animations;
export const selectChartSettings = (s: WithSettings) => s.settings.charts;
export const selectChartZoomGesture = (s: WithSettings) => s.settings.charts.zoomGesture;
export const selectNotificationSettings = (s: WithSettings) => s.settings.notifications;
export const selectCredentialNoticeAcknowledged = (s: WithSettings) => s.settings.secrets.noticeAcknowledged;
