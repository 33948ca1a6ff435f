export const PRIVACY_POLICY_URL = 'https://quarvelline.app/privacy';
export const TERMS_OF_SERVICE_URL = 'https://quarvelline.app/terms';
