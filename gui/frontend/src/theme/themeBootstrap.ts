// The theme mode ("light", "dark" or "system") is kept under its own key and applied as a class
// on the root element before the first paint.
export const THEME_STORAGE_KEY = 'theme';
export type ThemeMode = 'light' | 'dark' | 'system';

export const THEME_BOOTSTRAP_SCRIPT = `(function(){try{var m=localStorage.getItem(${JSON.stringify(
  THEME_STORAGE_KEY,
)});if(m!=="light"&&m!=="dark")m="system";var d=m==="dark"||(m==="system"&&window.matchMedia("(prefers-color-scheme: dark)").matches);var r=document.documentElement;r.classList.add(d?"dark":"light");r.style.colorScheme=d?"dark":"light"}catch(e){}})();`;
