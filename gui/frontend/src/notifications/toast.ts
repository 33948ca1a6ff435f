// The toast operations every page calls; drawn by AppToaster.
import { toast as sonner, type ExternalToast } from 'sonner';
import type { ReactNode } from 'react';

export interface ToastOptions {
  description?: ReactNode;
  duration?: number;
  action?: { label: string; onClick: () => void };
  id?: string | number;
}

function options(o: ToastOptions = {}): ExternalToast {
  return {
    description: o.description,
    duration: o.duration,
    id: o.id,
    action: o.action ? { label: o.action.label, onClick: () => o.action!.onClick() } : undefined,
  };
}

export const toast = {
  plain: (title: string, o?: ToastOptions) => sonner(title, options(o)),
  success: (title: string, o?: ToastOptions) => sonner.success(title, options(o)),
  info: (title: string, o?: ToastOptions) => sonner.info(title, options(o)),
  warning: (title: string, o?: ToastOptions) => sonner.warning(title, options(o)),
  error: (title: string, o?: ToastOptions) => sonner.error(title, options(o)),
  loading: (title: string, o?: ToastOptions) => sonner.loading(title, { ...options(o), duration: Infinity }),
  dismiss: (id?: string | number) => sonner.dismiss(id),
};
export type Toaster = typeof toast;
