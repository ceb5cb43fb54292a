import type { HTMLAttributes } from "react";
import { cn } from "../lib/cn";

export type BadgeVariant = "default" | "warn" | "danger" | "info" | "muted";

export const BADGE_VARIANTS: Record<BadgeVariant, string> = {
  default: "bg-foreground/10 text-foreground",
  warn: "bg-amber-500/15 text-amber-300",
  danger: "bg-red-500/15 text-red-300",
  info: "bg-blue-500/15 text-blue-300",
  muted: "bg-muted text-muted-foreground",
};

export function Badge({
  variant = "default",
  className,
  ...rest
}: HTMLAttributes<HTMLSpanElement> & { variant?: BadgeVariant }) {
  return (
    <span
      data-variant={variant}
      className={cn(
        "inline-flex shrink-0 items-center whitespace-nowrap rounded-md px-1.5 py-0.5 text-[10px] font-medium leading-none",
        BADGE_VARIANTS[variant],
        className,
      )}
      {...rest}
    />
  );
}
