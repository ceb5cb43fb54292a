import type { LucideIcon } from "lucide-react";
import type { ComponentProps, HTMLAttributes, ReactNode } from "react";
import { cn } from "../lib/cn";

type DivProps = ComponentProps<"div">;

export function Card({ className, ...rest }: DivProps) {
  return <div className={cn("rounded-xl border border-border bg-card text-card-foreground", className)} {...rest} />;
}

export function CardHeader({ className, ...rest }: DivProps) {
  return <div className={cn("flex flex-col gap-1 p-5 pb-3", className)} {...rest} />;
}

/** A card header with its title and description at the left and `aside` (badges, buttons) at the right. */
export function SplitCardHeader({ aside, children }: { aside: ReactNode; children: ReactNode }) {
  return (
    <CardHeader>
      <div className="flex items-start justify-between gap-4">
        <div className="flex min-w-0 flex-col gap-1">{children}</div>
        {aside}
      </div>
    </CardHeader>
  );
}

/** A card's title; with `icon`, the icon stands before the text. */
export function CardTitle({
  icon: Icon,
  className,
  children,
  ...rest
}: HTMLAttributes<HTMLHeadingElement> & { icon?: LucideIcon }) {
  if (!Icon) return <h3 className={cn("font-semibold leading-tight", className)} {...rest}>{children}</h3>;
  return (
    <h3 className={cn("font-semibold leading-tight", "flex items-center gap-2", className)} {...rest}>
      <Icon className="size-4" aria-hidden />
      {children}
    </h3>
  );
}

export function CardDescription({ className, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  return <p className={cn("text-sm text-muted-foreground", className)} {...rest} />;
}

export function CardContent({ className, ...rest }: DivProps) {
  return <div className={cn("px-5 pb-5", className)} {...rest} />;
}
